#!/usr/bin/python3
"""Runs the whole update road on a display: the try-out copy (build 1) finds build 2 on its loopback
server, the update window is answered with clicks, the editor page saves, the app quits, the install
at exit swaps the build in and starts it, and the new build saves the replaced one. Then the way
back: the editor page's "Build history…" button opens the build history sheet, Return answers
"Restore & restart" for build 1, the page saves, the app quits, and the install script started from
the saved copy of build 2 puts build 1 back and starts it.

Usage: try_update_gui_test.py BUILD_DIR WORK_DIR (needs DISPLAY and xdotool)."""

import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TRY_UPDATE = os.path.join(HERE, "..", "..", "devtools", "try_update.py")
BUNDLE = "Zorvanti Local.app"
WINDOW_TITLE = "ZORVANTI™ Update"


def wait_for(what, condition, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def visible_update_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[-1] if ids else None


def press_primary_button(window):
    """Clicks the window's rightmost button (its primary one), at the bottom-right corner."""
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                              capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split())
    # Other windows may lie above it: there is no window manager to raise it.
    subprocess.run(["xdotool", "windowraise", window], check=True)
    width, height = int(values["WIDTH"]), int(values["HEIGHT"])
    subprocess.run(["xdotool", "mousemove", "--window", window, str(width - 60), str(height - 30),
                    "click", "1"], check=True)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


def info_of(app):
    with open(os.path.join(app, "Contents", "Info.plist"), "rb") as handle:
        return plistlib.load(handle)


def press_until(what, condition, attempts=5):
    for _ in range(attempts):
        time.sleep(1.5)
        window = visible_update_window()
        if window:
            press_primary_button(window)
        try:
            wait_for(what, condition, seconds=5)
            return
        except AssertionError:
            pass
    raise AssertionError(f"the update window never led to {what}")


def windows_of(pid, *name):
    """The visible windows of the process, with a title matching name when one is given."""
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                            *(["--name", name[0]] if name else [])],
                           capture_output=True, text=True)
    return set(found.stdout.split())


def focused_window():
    found = subprocess.run(["xdotool", "getwindowfocus", "-f"], capture_output=True, text=True)
    return found.stdout.strip()


def press_keys(window, *keys):
    """Raises the window and gives it the keyboard focus (there is no window manager to do either),
    then types the keys."""
    subprocess.run(["xdotool", "windowraise", window], check=True)
    subprocess.run(["xdotool", "windowfocus", window], check=True)
    wait_for("the keyboard focus", lambda: focused_window() == window, seconds=10)
    subprocess.run(["xdotool", "key", "--delay", "60", *keys], check=True)


def open_build_history(pid):
    """Presses the editor page's "Build history…" button from the keyboard (the 19th stop of the
    page's tab order); returns the sheet's window."""
    window = next(iter(wait_for("the editor window", lambda: windows_of(pid, "^ZORVANTI™ v"))))
    before = windows_of(pid)
    press_keys(window, *(["Tab"] * 19), "space")
    return wait_for("the build history sheet", lambda: next(iter(windows_of(pid) - before), None), seconds=30)


def build_of(app):
    return info_of(app).get("CFBundleVersion")


def version_of(app):
    return info_of(app).get("CFBundleShortVersionString", "1.0.0")


def app_processes(executable):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == executable:
                found.append(int(entry))
        except OSError:
            pass
    return found


def main(build, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "ZORVANTI Diagnostics"), mode=0o700)
    os.chmod(work, 0o700)
    with open(os.path.join(work, "ZORVANTI Diagnostics", "consent.json"), "w") as handle:
        json.dump({"enabled": False}, handle)
    # A runtime folder of the test's own: the copies here share their instance locks with each other
    # only, not with copies that other tests run meanwhile.
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    os.environ["XDG_RUNTIME_DIR"] = runtime
    app_source = os.path.join(build, BUNDLE)
    app = os.path.join(work, "Applications", BUNDLE)
    staging = os.path.join(work, "Applications", "." + BUNDLE + ".update")
    executable = os.path.join(app, "Contents", "MacOS", "zorvanti")

    # A copy of the plain development bundle is open, as scripts/run.sh leaves one, with support and
    # diagnostics folders of its own: the try-out copy still comes up as an instance of its own.
    plain_support = os.path.join(work, "plain", "support")
    os.makedirs(os.path.join(work, "plain", "ZORVANTI Diagnostics"))
    with open(os.path.join(work, "plain", "ZORVANTI Diagnostics", "consent.json"), "w") as handle:
        json.dump({"enabled": False}, handle)
    plain = subprocess.Popen([os.path.join(app_source, "Contents", "MacOS", "zorvanti")],
                             env={**os.environ, "PNK_APP_SUPPORT": plain_support})
    server = None
    try:
        wait_for("the plain copy's window", lambda: windows_of(plain.pid, "^ZORVANTI™ v"))
        server = subprocess.Popen([sys.executable, "-B", TRY_UPDATE, "--build", build, "--folder", work])
        # A first start checks at once and shows the window only for an update.
        wait_for("the available update", visible_update_window)
        first = wait_for("the running copy", lambda: app_processes(executable))
        assert build_of(app) == "1"
        # Install Update: a click before the window settled may be lost, so it is repeated while
        # the window still asks.
        press_until("the download", lambda: os.path.exists(os.path.join(staging, "download")))
        wait_for("the verified, unpacked update", lambda: os.path.exists(os.path.join(staging, "staged.json")))
        time.sleep(1)
        # Install and Restart.
        press_until("the install", lambda: os.path.exists(os.path.join(staging, "install.json")) or build_of(app) == "2")
        # The editor page answers the save, the app quits, and the new build comes up.
        wait_for("build 2 in place", lambda: build_of(app) == "2")
        builds = os.path.join(work, "support", "builds")
        engine_log = os.path.join(work, "support", "runtime", "engine.log")
        saved = os.path.join(builds, f"{version_of(app_source)}-1", BUNDLE, "Contents")
        wait_for("the replaced build saved", lambda: os.path.isdir(saved))
        wait_for("the staging folder cleared", lambda: not os.path.exists(staging))
        running = wait_for("build 2 running", lambda: [pid for pid in app_processes(executable) if pid not in first])
        for pid in first:
            assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z", \
                "the old build is still running"
        time.sleep(2)
        assert all(os.path.exists(f"/proc/{pid}") for pid in running), "build 2 did not stay up"
        print("update road: build 1 → build 2 running, build 1 saved", flush=True)

        # Back to build 1 through the build history sheet. Its listing saves the running build 2,
        # whose install script the restore runs.
        wait_for("build 2's editor", lambda: "GET /api/session -> 200" in read_text(engine_log))
        sheet = open_build_history(running[0])
        wait_for("build 2 saved by the listing",
                 lambda: os.path.isdir(os.path.join(builds, f"{version_of(app)}-2", BUNDLE, "Contents")))
        press_keys(sheet, "Return")
        wait_for("build 1 back in place", lambda: build_of(app) == "1")
        restored = wait_for("build 1 running",
                            lambda: [pid for pid in app_processes(executable) if pid not in first + running])
        time.sleep(2)
        assert all(os.path.exists(f"/proc/{pid}") for pid in restored), "build 1 did not stay up"
        assert build_of(app) == "1"
        log = read_text(os.path.join(builds, "install.log"))
        assert f"relaunched {app} as process {restored[0]}" in log, log
        print("restore: build 2 → build 1 running through the build history sheet", flush=True)
        return 0
    finally:
        for pid in app_processes(executable):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process, ending in ((server, signal.SIGINT), (plain, signal.SIGTERM)):
            if process is None:
                continue
            process.send_signal(ending)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
