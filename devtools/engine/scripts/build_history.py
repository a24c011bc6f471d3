#!/usr/bin/env python3.11
"""Lists the saved builds of the application (development version).

Usage: build_history.py list --current APP --support DIR --applications DIR

Prints a JSON array of {"id", "version", "build", "app_name"} objects, one per
saved build found as DIR/builds/<id>/<name>.app, newest first. The version and
build come from the saved bundle's Contents/Info.plist. An error text goes to
standard error.
"""

import argparse
import json
import os
import plistlib
import sys


def read_info(bundle):
    try:
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            info = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError):
        return None
    return info if isinstance(info, dict) else None


def saved_builds(support):
    builds = os.path.join(support, "builds")
    try:
        names = os.listdir(builds)
    except FileNotFoundError:
        return []
    found = []
    for build_id in names:
        folder = os.path.join(builds, build_id)
        if build_id.startswith(".") or not os.path.isdir(folder):
            continue
        for app_name in sorted(os.listdir(folder)):
            bundle = os.path.join(folder, app_name)
            if not app_name.endswith(".app") or not os.path.isdir(bundle):
                continue
            info = read_info(bundle)
            if info is None:
                continue
            version = info.get("CFBundleShortVersionString", "")
            build = info.get("CFBundleVersion", "")
            found.append((os.path.getmtime(folder), {
                "id": build_id,
                "version": version if isinstance(version, str) else "",
                "build": build if isinstance(build, str) else "",
                "app_name": app_name,
            }))
            break
    found.sort(key=lambda item: (-item[0], item[1]["id"]))
    return [entry for _, entry in found]


def main():
    parser = argparse.ArgumentParser(description="List saved builds.")
    parser.add_argument("command", choices=["list"])
    parser.add_argument("--current", required=True)
    parser.add_argument("--support", required=True)
    parser.add_argument("--applications", required=True)
    arguments = parser.parse_args()

    entries = saved_builds(arguments.support)
    if not entries:
        print("No saved builds were found.", file=sys.stderr)
    print(json.dumps(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
