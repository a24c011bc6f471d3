#!/usr/bin/env python3.11
"""Uninstalls the application once it has closed (development version).

Usage: uninstall.py --support DIR --choice keep|models|all --app BUNDLE
                    --wait-pid PID [--wait-pid PID]

Waits for every --wait-pid process to exit, then:
  keep    moves the application bundle to the user's trash (gio trash);
  models  also deletes DIR/models;
  all     also deletes the whole support folder DIR, the diagnostics folder
          $PNK_DIAGNOSTICS_DIR and every folder that the application's
          Contents/Resources/app-folders.json lists (the web view's cache and
          storage, the window state, the updater's settings, ...).
On success the diagnostics marker "uninstall.json" in $PNK_DIAGNOSTICS_DIR is
removed, so the next install does not report a failed uninstall.

Only the given bundle and support folder are touched, and only when they look
like what they claim to be: an absolute, unlinked ".app" folder holding
Contents/Info.plist, and an absolute, unlinked folder holding the engine's
"runtime" or "data" folder or "build-install.lock" that is neither "/" nor the
home folder.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys

from _maintenance import is_bundle, is_folder_name, read_info, wait_for_exit

SUPPORT_MARKERS = ("runtime", "data", "models", "build-install.lock")
DIAGNOSTICS_FOLDER_NAME = "ZORVANTI Diagnostics"


def log(text):
    stamp = datetime.datetime.now().isoformat(timespec="seconds")
    print(f"{stamp} uninstall: {text}", flush=True)


def is_support_folder(path):
    if not os.path.isabs(path) or os.path.islink(path):
        return False
    real = os.path.realpath(path)
    if real in ("/", os.path.realpath(os.path.expanduser("~"))):
        return False
    if not os.path.isdir(real):
        return False
    return any(os.path.lexists(os.path.join(real, marker))
               for marker in SUPPORT_MARKERS)


def user_folder(key, default):
    """The user folder named by the environment key (XDG base directories:
    an unset or relative value means the default below the home folder)."""
    value = os.environ.get(key, "")
    if os.path.isabs(value):
        return value
    home = os.path.expanduser("~")
    return os.path.join(home, default) if os.path.isabs(home) else None


def app_folders(app):
    """The folders that the application creates, from the list in its bundle;
    read before the bundle goes to the trash."""
    with open(os.path.join(app, "Contents", "Resources", "app-folders.json"),
              encoding="utf-8") as handle:
        listed = json.load(handle)["folders"]
    info = read_info(app) or {}
    identifier = info.get("CFBundleIdentifier")
    if not isinstance(identifier, str):
        identifier = ""
    values = {"{bundle}": os.path.basename(app), "{identifier}": identifier}
    folders = []
    for entry in listed:
        name = entry["name"]
        for placeholder, value in values.items():
            name = name.replace(placeholder, value)
        if entry["under"] == "app folder":
            parent = os.path.dirname(app)
        else:
            parent = user_folder(entry["under"], entry["default"])
        # A name that leaves its folder, or a missing value, is skipped.
        if parent and is_folder_name(name) and "{" not in name:
            folders.append(os.path.join(parent, name))
    return folders


def diagnostics_folder():
    """$PNK_DIAGNOSTICS_DIR when it is the application's diagnostics folder."""
    folder = os.environ.get("PNK_DIAGNOSTICS_DIR", "")
    if (os.path.isabs(folder)
            and os.path.basename(os.path.normpath(folder))
            == DIAGNOSTICS_FOLDER_NAME):
        return folder
    return None


def delete_folder(path):
    """Deletes a folder that is not a symbolic link; nothing when absent."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
        log(f"deleted {path}")


def move_to_trash(path):
    """Moves path into the user's trash (freedesktop.org) through GIO."""
    result = subprocess.run(["gio", "trash", "--", path],
                            stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        raise OSError(result.stderr.strip() or "gio trash failed")


def remove_marker():
    folder = os.environ.get("PNK_DIAGNOSTICS_DIR")
    if not folder:
        return
    marker = os.path.join(folder, "uninstall.json")
    if os.path.isfile(marker) and not os.path.islink(marker):
        os.unlink(marker)


def main():
    parser = argparse.ArgumentParser(description="Uninstall the app.")
    parser.add_argument("--support", required=True)
    parser.add_argument("--choice", required=True,
                        choices=["keep", "models", "all"])
    parser.add_argument("--app", required=True)
    parser.add_argument("--wait-pid", type=int, action="append", default=[])
    arguments = parser.parse_args()

    wait_for_exit(arguments.wait_pid, log)
    if not is_bundle(arguments.app):
        log(f"refusing: {arguments.app} is not an application bundle")
        return 1
    support = arguments.support
    if arguments.choice != "keep" and not is_support_folder(support):
        log(f"refusing: {support} is not the application's support folder")
        return 1

    created = []
    if arguments.choice == "all":
        try:
            created = app_folders(arguments.app)
        except (OSError, ValueError, KeyError, TypeError) as error:
            log(f"the application's folders cannot be read ({error});"
                " only the support folder is deleted")

    try:
        move_to_trash(arguments.app)
        log(f"moved {arguments.app} to the trash")
        if arguments.choice == "models":
            delete_folder(os.path.join(support, "models"))
        elif arguments.choice == "all":
            shutil.rmtree(support)
            log(f"deleted {support}")
            for folder in created:
                delete_folder(folder)
            diagnostics = diagnostics_folder()
            if diagnostics:
                delete_folder(diagnostics)
        remove_marker()
    except OSError as error:
        log(f"failed: {error}")
        return 1
    log("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
