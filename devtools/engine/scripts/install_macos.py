#!/usr/bin/env python3.11
"""Installs a saved build (development version: only logs what it would do).

Usage: install_macos.py --app BUNDLE --applications DIR --support DIR
                        --wait-pid PID [--relaunch]

Waits for the process PID (the application) to exit, then writes to standard
output, which the application appends to builds/install.log, the steps a real
install would take. Nothing is moved or started.
"""

import argparse
import datetime
import os
import sys

from _maintenance import is_bundle, wait_for_exit


def log(text):
    stamp = datetime.datetime.now().isoformat(timespec="seconds")
    print(f"{stamp} install: {text}", flush=True)


def main():
    parser = argparse.ArgumentParser(description="Install a saved build.")
    parser.add_argument("--app", required=True)
    parser.add_argument("--applications", required=True)
    parser.add_argument("--support", required=True)
    parser.add_argument("--wait-pid", type=int, action="append", default=[])
    parser.add_argument("--relaunch", action="store_true")
    arguments = parser.parse_args()

    wait_for_exit(arguments.wait_pid, log)
    if not is_bundle(arguments.app):
        log(f"refusing: {arguments.app} is not an application bundle")
        return 1
    target = os.path.join(arguments.applications,
                          os.path.basename(arguments.app))
    log(f"would replace {target} with {arguments.app}")
    if arguments.relaunch:
        log(f"would relaunch {target}")
    log("development build: nothing changed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
