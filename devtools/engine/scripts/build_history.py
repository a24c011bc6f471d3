#!/usr/bin/env python3.11
"""Lists and saves builds of the application (development version).

Usage: build_history.py list --current APP --support DIR --applications DIR
       build_history.py save --current APP --support DIR

list  first saves the running build APP (as save does: a restore runs the
      install script from the saved copy of the running build), then prints a
      JSON array of {"id", "version", "build", "app_name"} objects, one per
      saved build found as DIR/builds/<id>/<name>.app, newest first, and
      leaves an executable "Restore a build.command" in DIR/builds.
      The version and build come from the saved bundle's Contents/Info.plist.
      An error text goes to standard error; a running build that cannot be
      saved fails the listing.
save  copies the bundle APP to DIR/builds/<id>/<name of APP>, where <id> is
      its "<CFBundleShortVersionString>-<CFBundleVersion>"; a build already
      saved under that id is left as it is.
Symbolic links are never listed or saved through.
"""

import argparse
import json
import os
import shlex
import shutil
import sys

from _maintenance import build_id, is_bundle, is_folder_name, read_info


def is_real_folder(path):
    """A folder that is not a symbolic link."""
    return os.path.isdir(path) and not os.path.islink(path)


def saved_builds(support):
    builds = os.path.join(support, "builds")
    try:
        names = os.listdir(builds)
    except FileNotFoundError:
        return []
    found = []
    for saved_id in names:
        folder = os.path.join(builds, saved_id)
        # A symbolic link is no saved build, whatever it points at.
        if saved_id.startswith(".") or not is_real_folder(folder):
            continue
        for app_name in sorted(os.listdir(folder)):
            bundle = os.path.join(folder, app_name)
            if not app_name.endswith(".app") or not is_real_folder(bundle):
                continue
            info = read_info(bundle)
            if info is None:
                continue
            version = info.get("CFBundleShortVersionString", "")
            build = info.get("CFBundleVersion", "")
            found.append((os.path.getmtime(folder), {
                "id": saved_id,
                "version": version if isinstance(version, str) else "",
                "build": build if isinstance(build, str) else "",
                "app_name": app_name,
            }))
            break
    found.sort(key=lambda item: (-item[0], item[1]["id"]))
    return [entry for _, entry in found]


def save(current, support):
    """Copies the bundle into builds/<id>/; returns the saved path."""
    if not is_bundle(current):
        raise ValueError(f"{current} is not an application bundle")
    saved_id = build_id(read_info(current) or {})
    if not is_folder_name(saved_id):
        raise ValueError(f"{current} has no usable version and build")
    folder = os.path.join(support, "builds", saved_id)
    target = os.path.join(folder, os.path.basename(current))
    for path in (os.path.join(support, "builds"), folder):
        if os.path.islink(path):
            raise ValueError(f"{path} is a symbolic link")
    if os.path.lexists(target):
        return target
    os.makedirs(folder, mode=0o700, exist_ok=True)
    staging = os.path.join(folder, "." + os.path.basename(current) + ".saving")
    shutil.rmtree(staging, ignore_errors=True)
    shutil.copytree(current, staging, symlinks=True)
    os.rename(staging, target)
    return target


RESTORE_COMMAND = "Restore a build.command"

# The command left in the builds folder: it restores a saved build from a
# terminal with that build's own install script. The applications folder is
# filled in when it is written.
RESTORE_SCRIPT = """#!/bin/sh
# Restores a saved build of ZORVANTI™ from a terminal, for example when a newer
# build no longer starts. Run it, choose a build, and it replaces the app and
# starts it again. A build id as its argument chooses without asking.
set -eu
builds=$(cd "$(dirname "$0")" && pwd -P)
support=$(dirname "$builds")
applications=@APPLICATIONS@

# Saved builds are real folders named <id> holding one <name>.app folder;
# symbolic links are never restored.
bundle_of() {
  [ -d "$builds/$1" ] && [ ! -L "$builds/$1" ] || return 1
  for app in "$builds/$1"/*.app; do
    if [ -d "$app" ] && [ ! -L "$app" ] \\
        && [ -f "$app/Contents/Info.plist" ]; then
      printf '%s\\n' "$app"
      return 0
    fi
  done
  return 1
}

ids=""
for folder in "$builds"/*/; do
  id=$(basename "$folder")
  bundle_of "$id" >/dev/null && ids="$ids $id"
done
if [ -z "$ids" ]; then
  echo "No saved builds were found in $builds." >&2
  exit 1
fi

if [ $# -ge 1 ]; then
  choice=$1
else
  echo "Saved builds:"
  for id in $ids; do echo "  $id"; done
  printf 'Build to restore: '
  read -r choice
fi
case " $ids " in
  *" $choice "*) ;;
  *) echo "There is no saved build \\"$choice\\"." >&2; exit 1 ;;
esac
app=$(bundle_of "$choice")
resources="$app/Contents/Resources"
echo "Restoring $choice. If the app is open, quit it:" \\
  "the restore waits until it has closed."
exec env PYTHONHOME="$resources/python" PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 \\
  "$resources/python/bin/python3.11" "$resources/engine/scripts/install_macos.py" \\
  --app "$app" --applications "$applications" --support "$support" --relaunch
"""


def write_restore_command(support, applications):
    """Writes builds/Restore a build.command (executable), replacing what was
    there, a link included, without following it."""
    builds = os.path.join(support, "builds")
    if os.path.islink(builds):
        raise ValueError(f"{builds} is a symbolic link")
    os.makedirs(builds, mode=0o700, exist_ok=True)
    text = RESTORE_SCRIPT.replace("@APPLICATIONS@", shlex.quote(applications))
    path = os.path.join(builds, RESTORE_COMMAND)
    temporary = os.path.join(builds, "." + RESTORE_COMMAND + ".writing")
    if os.path.lexists(temporary):
        os.unlink(temporary)
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                         | os.O_NOFOLLOW | os.O_CLOEXEC, 0o755)
    with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.chmod(temporary, 0o755)
    os.rename(temporary, path)


def main():
    parser = argparse.ArgumentParser(description="List or save builds.")
    parser.add_argument("command", choices=["list", "save"])
    parser.add_argument("--current", required=True)
    parser.add_argument("--support", required=True)
    parser.add_argument("--applications")
    arguments = parser.parse_args()

    if arguments.command == "save":
        try:
            print(save(os.path.abspath(arguments.current), arguments.support))
        except (OSError, ValueError) as error:
            print(f"Could not save the build: {error}", file=sys.stderr)
            return 1
        return 0

    try:
        save(os.path.abspath(arguments.current), arguments.support)
    except (OSError, ValueError) as error:
        print(f"Could not save the running build: {error}", file=sys.stderr)
        return 1
    if arguments.applications:
        try:
            write_restore_command(arguments.support,
                                  os.path.abspath(arguments.applications))
        except (OSError, ValueError) as error:
            print(f"Could not write {RESTORE_COMMAND}: {error}",
                  file=sys.stderr)
    entries = saved_builds(arguments.support)
    if not entries:
        print("No saved builds were found.", file=sys.stderr)
    print(json.dumps(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
