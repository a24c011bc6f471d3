#!/usr/bin/env python3.11
"""Uninstalls the application once it has closed (development version).

Usage: uninstall.py --support DIR --choice keep|models|all --app BUNDLE
                    --wait-pid PID [--wait-pid PID]

Waits for every --wait-pid process to exit, then:
  keep    moves the application bundle to the user's trash (gio trash);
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
import subprocess
import sys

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

    try:
        move_to_trash(arguments.app)
        log(f"moved {arguments.app} to the trash")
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
