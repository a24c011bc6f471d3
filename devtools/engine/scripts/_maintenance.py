"""Helpers shared by the development engine and its maintenance scripts."""

import errno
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


def open_folder_beneath(folder, names):
    """A descriptor on the folder folder/names[0]/names[1]/..., opened one
    component at a time with O_NOFOLLOW, so that no symbolic link below
    folder is followed; raises OSError otherwise."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for name in names:
            if not is_folder_name(name):
                raise OSError(errno.EINVAL, f"{name!r} is not a folder name")
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                            | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_saved_build(support, bundle):
    """A descriptor on the saved build bundle, which must be
    support/builds/<id>/<name>.app with no symbolic link on the way and hold
    Contents/Info.plist; raises OSError otherwise. Reading the build through
    fd_path() of the descriptor keeps a link swapped in later out."""
    bundle = os.path.normpath(bundle)
    folder, name = os.path.split(bundle)
    builds, saved_id = os.path.split(folder)
    if (not os.path.isabs(bundle) or not name.endswith(".app")
            or builds != os.path.normpath(os.path.join(support, "builds"))):
        raise OSError(errno.EINVAL, f"{bundle} is not a saved build")
    fd = open_folder_beneath(support, ["builds", saved_id, name])
    if not os.path.isfile(os.path.join(fd_path(fd), "Contents", "Info.plist")):
        os.close(fd)
        raise OSError(errno.ENOENT, f"{bundle} holds no Contents/Info.plist")
    return fd


def fd_path(fd):
    """A path that names the open folder fd itself."""
    return f"/proc/self/fd/{fd}"
