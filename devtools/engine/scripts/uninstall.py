#!/usr/bin/env python3.11
"""Uninstalls the application once it has closed (development version).

Usage: uninstall.py --support DIR --choice keep|models|all --app BUNDLE
                    --wait-pid PID [--wait-pid PID]

Waits for every --wait-pid process to exit, then:
  keep    moves the application bundle to the user's trash;
  models  also deletes DIR/models;
  all     also deletes the whole support folder DIR.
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
import os
import shutil
import sys
import urllib.parse

from _maintenance import is_bundle, wait_for_exit

SUPPORT_MARKERS = ("runtime", "data", "models", "build-install.lock")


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


def trash_folder():
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.path.expanduser("~"), ".local", "share")
    return os.path.join(data_home, "Trash")


def move_to_trash(path):
    """Moves path into the freedesktop.org trash with its .trashinfo."""
    trash = trash_folder()
    files = os.path.join(trash, "files")
    info = os.path.join(trash, "info")
    os.makedirs(files, mode=0o700, exist_ok=True)
    os.makedirs(info, mode=0o700, exist_ok=True)
    base = os.path.basename(path)
    name = base
    counter = 1
    while True:
        try:
            descriptor = os.open(os.path.join(info, name + ".trashinfo"),
                                 os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            break
        except FileExistsError:
            counter += 1
            name = f"{base}.{counter}"
    stamp = datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")
    with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
        handle.write("[Trash Info]\n"
                     f"Path={urllib.parse.quote(path)}\n"
                     f"DeletionDate={stamp}\n")
    shutil.move(path, os.path.join(files, name))
    return os.path.join(files, name)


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

    try:
        log(f"moved {arguments.app} to {move_to_trash(arguments.app)}")
        if arguments.choice == "models":
            models = os.path.join(support, "models")
            if os.path.isdir(models) and not os.path.islink(models):
                shutil.rmtree(models)
                log(f"deleted {models}")
        elif arguments.choice == "all":
            shutil.rmtree(support)
            log(f"deleted {support}")
        remove_marker()
    except OSError as error:
        log(f"failed: {error}")
        return 1
    log("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
