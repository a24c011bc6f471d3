"""Helpers shared by the development engine and its maintenance scripts."""

import os
import plistlib
import time

POLL_SECONDS = 0.2


def process_gone(pid):
    """True when pid no longer runs (absent or a zombie)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
            stat = handle.read()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2:].startswith(("Z", "X"))


def wait_for_exit(pids, log):
    """Blocks until every process in pids has ended."""
    for pid in pids:
        log(f"waiting for process {pid} to exit")
        while not process_gone(pid):
            time.sleep(POLL_SECONDS)
        log(f"process {pid} has exited")


def is_bundle(path):
    """A real (not linked) application bundle folder with its Info.plist."""
    return (os.path.isabs(path) and path.endswith(".app")
            and os.path.isdir(path) and not os.path.islink(path)
            and os.path.isfile(os.path.join(path, "Contents", "Info.plist")))


def read_info(bundle):
    """The bundle's Info.plist as a dictionary, or None when unreadable."""
    try:
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            info = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError):
        return None
    return info if isinstance(info, dict) else None


def build_id(info):
    """"<CFBundleShortVersionString>-<CFBundleVersion>", as the shell names a build."""
    version = info.get("CFBundleShortVersionString", "")
    build = info.get("CFBundleVersion", "")
    return "%s-%s" % (version if isinstance(version, str) else "",
                      build if isinstance(build, str) else "")


def is_folder_name(name):
    """A name that stays one folder inside its parent."""
    return name not in ("", ".", "..") and "/" not in name and "\0" not in name
