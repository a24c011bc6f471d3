#!/usr/bin/env python3.11
"""Lists and saves builds of the application (development version).

Usage: build_history.py list --current APP --support DIR --applications DIR
       build_history.py save --current APP --support DIR

list  prints a JSON array of {"id", "version", "build", "app_name"} objects,
      one per saved build found as DIR/builds/<id>/<name>.app, newest first.
      The version and build come from the saved bundle's Contents/Info.plist.
      An error text goes to standard error.
save  copies the bundle APP to DIR/builds/<id>/<name of APP>, where <id> is
      its "<CFBundleShortVersionString>-<CFBundleVersion>"; a build already
      saved under that id is left as it is. A restore runs the install script
      from the saved copy of the running build, so save the running build
      before restoring another one.
"""

import argparse
import json
import os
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

    entries = saved_builds(arguments.support)
    if not entries:
        print("No saved builds were found.", file=sys.stderr)
    print(json.dumps(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
