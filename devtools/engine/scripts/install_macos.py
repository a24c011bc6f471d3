#!/usr/bin/env python3.11
"""Installs a saved build in place of the application (development version).

Usage: install_macos.py --app BUNDLE --applications DIR --support DIR
                        --wait-pid PID [--relaunch]

Waits for the process PID (the application) to exit, then replaces
DIR/<name of BUNDLE> with a copy of the saved BUNDLE, holding the support
folder's build-install.lock exclusively meanwhile, so that no copy of the
application starts half-way. BUNDLE must be a saved build: the support
folder's builds/<id>/<name>.app, reached through no symbolic link. With
--relaunch it then starts the application's executable
(Contents/MacOS/<CFBundleExecutable>): the installed one, or the unchanged one
when nothing was installed, so that the user is never left without the app.
Progress goes to standard output, which the application appends to
builds/install.log.
"""

import argparse
import datetime
import fcntl
import os
import shutil
import subprocess
import sys

from _maintenance import (fd_path, is_bundle, open_saved_build, read_info,
                          wait_for_exit)


def log(text):
    stamp = datetime.datetime.now().isoformat(timespec="seconds")
    print(f"{stamp} install: {text}", flush=True)


def replace(saved, target):
    """Puts a copy of saved at target; the old target is removed last."""
    folder, name = os.path.split(target)
    incoming = os.path.join(folder, "." + name + ".restoring")
    outgoing = os.path.join(folder, "." + name + ".replaced")
    for leftover in (incoming, outgoing):
        shutil.rmtree(leftover, ignore_errors=True)
    shutil.copytree(saved, incoming, symlinks=True)
    if os.path.lexists(target):
        os.rename(target, outgoing)
    try:
        os.rename(incoming, target)
    except OSError:
        if os.path.lexists(outgoing):
            os.rename(outgoing, target)
        raise
    shutil.rmtree(outgoing, ignore_errors=True)


def relaunch(target):
    executable = (read_info(target) or {}).get("CFBundleExecutable")
    if not isinstance(executable, str) or "/" in executable:
        raise ValueError(f"{target} names no executable")
    path = os.path.join(target, "Contents", "MacOS", executable)
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("PYTHON")}
    child = subprocess.Popen([path], env=environment, cwd="/",
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL,
                             start_new_session=True)
    return child.pid


def install(arguments):
    """Replaces the application with the saved build; True once replaced."""
    applications = arguments.applications
    if not os.path.isabs(applications) or not os.path.isdir(applications):
        log(f"refusing: {applications} is not a folder")
        return False
    try:
        saved = open_saved_build(arguments.support, arguments.app)
    except OSError as error:
        log(f"refusing: {arguments.app} is not a saved application bundle"
            f" ({error.strerror or error})")
        return False
    target = os.path.join(applications, os.path.basename(arguments.app))
    try:
        lock_path = os.path.join(arguments.support, "build-install.lock")
        with open(lock_path, "a", encoding="utf-8") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            replace(fd_path(saved), target)
    except OSError as error:
        log(f"failed: {error}")
        return False
    finally:
        os.close(saved)
    log(f"replaced {target} with {arguments.app}")
    return True


def main():
    parser = argparse.ArgumentParser(description="Install a saved build.")
    parser.add_argument("--app", required=True)
    parser.add_argument("--applications", required=True)
    parser.add_argument("--support", required=True)
    parser.add_argument("--wait-pid", type=int, action="append", default=[])
    parser.add_argument("--relaunch", action="store_true")
    arguments = parser.parse_args()

    wait_for_exit(arguments.wait_pid, log)
    installed = install(arguments)
    if arguments.relaunch:
        # The application closed for this install: start it again, restored
        # or unchanged.
        target = os.path.join(arguments.applications,
                              os.path.basename(arguments.app))
        try:
            if not is_bundle(target):
                raise ValueError(f"{target} is not an application bundle")
            pid = relaunch(target)
            log(f"relaunched {target} as process {pid}" if installed else
                f"relaunched the unchanged {target} as process {pid}")
        except (OSError, ValueError) as error:
            log(f"failed to relaunch: {error}")
            return 1
    return 0 if installed else 1


if __name__ == "__main__":
    sys.exit(main())
