#!/usr/bin/env python3.11
"""Development stand-in for the local engine.

Usage: launch.py --desktop --parent-pid PID

Serves the editor page of ../frontend/dist on 127.0.0.1 at a free port with a
fresh session token, then writes "launch.json" ({"pid", "port", "token"})
atomically with mode 0600 into the working folder. Ends with status 0 on
SIGTERM and by itself once the parent process has gone. The token is never
printed or logged, and "launch.json" goes with the engine: every end it sees
(SIGTERM, its parent gone, an asked-for exit) removes the file while it still
holds this engine's token.

Misbehaviour switches for tests. Each is read from the environment variable of
that name and, because the shell does not pass "PNK_" variables on, also from
the JSON object in "dev-switches.json" in the working folder (same keys, string
or number values; the environment wins):

  PNK_DEV_RECORD=path           write {"argv", "cwd", "env", "open_fds"} there
                                at start (atomically)
  PNK_DEV_NO_HANDSHAKE=1        serve, but never write "launch.json"
  PNK_DEV_STALE_PID=1           write a "pid" that is not this process's
  PNK_DEV_EXIT_AFTER=secs:code  exit with status code after secs seconds
  PNK_DEV_IGNORE_SIGTERM=1      ignore SIGTERM (only SIGKILL ends it)
  PNK_DEV_HANDSHAKE_DELAY=secs  wait that long before writing "launch.json"
  PNK_DEV_TIMING=path           append {"event", "t"} lines there when the
                                engine starts ("start"), when the handshake is
                                written and when the page first checks its
                                token (for start-up benchmarks)
"""

import argparse
import datetime
import fcntl
import hmac
import http.server
import json
import os
import secrets
import signal
import sys
import tempfile
import threading
import time
import urllib.parse

from _maintenance import process_gone

SWITCH_FILE = "dev-switches.json"
SWITCH_NAMES = (
    "PNK_DEV_RECORD",
    "PNK_DEV_NO_HANDSHAKE",
    "PNK_DEV_STALE_PID",
    "PNK_DEV_EXIT_AFTER",
    "PNK_DEV_IGNORE_SIGTERM",
    "PNK_DEV_HANDSHAKE_DELAY",
    "PNK_DEV_TIMING",
)
TOKEN_HEADER = "X-Pennakor-Token"
PARENT_POLL_SECONDS = 1.0
TICK_SECONDS = 0.05

FRONTEND = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
    "frontend", "dist")
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
}
CONTENT_SECURITY_POLICY = (
    "default-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'")


def read_switches():
    """Switch values from "dev-switches.json", overridden by the env."""
    switches = {}
    try:
        with open(SWITCH_FILE, encoding="utf-8") as handle:
            loaded = json.load(handle)
        if isinstance(loaded, dict):
            for name in SWITCH_NAMES:
                if name in loaded and loaded[name] is not None:
                    switches[name] = str(loaded[name])
    except FileNotFoundError:
        pass
    except (OSError, ValueError) as error:
        print(f"engine: ignoring {SWITCH_FILE}: {error}", flush=True)
    for name in SWITCH_NAMES:
        if name in os.environ:
            switches[name] = os.environ[name]
    return switches


def write_json_atomically(path, value):
    """Write value as JSON through a 0600 temporary file and a rename."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(
        prefix=".launch-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
            json.dump(value, handle, sort_keys=True)
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(temporary, 0o600)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def open_descriptors():
    """Open descriptors, without the one that lists them.

    The listing's own descriptor is closed again once os.listdir returns,
    so keeping only the numbers that are still valid drops it.
    """
    numbers = [int(name) for name in os.listdir("/proc/self/fd")]
    still_open = []
    for number in numbers:
        try:
            fcntl.fcntl(number, fcntl.F_GETFD)
        except OSError:
            continue
        still_open.append(number)
    return sorted(still_open)


def record_start(path):
    write_json_atomically(path, {
        "argv": sys.argv,
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "open_fds": open_descriptors(),
    })


def note_timing(path, event):
    """Append one timing line (wall-clock seconds) when timing is asked for."""
    if not path:
        return
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(json.dumps({"event": event, "t": time.time()}) + "\n")


def make_handler(token, timing_path=None):
    """Request handler class bound to this session's token."""

    class EditorHandler(http.server.BaseHTTPRequestHandler):
        server_version = "ZorvantiDevEngine/1"
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            # Only the method and the path: queries may carry the token.
            path = urllib.parse.urlsplit(self.path).path
            print(f"engine: {self.command} {path} {self.client_address[0]}",
                  flush=True)

        def log_request(self, code="-", size="-"):
            path = urllib.parse.urlsplit(self.path).path
            print(f"engine: {self.command} {path} -> {code}", flush=True)

        def authorised(self, query):
            offered = self.headers.get(TOKEN_HEADER)
            if offered is None:
                offered = query.get("token", [""])[0]
            return hmac.compare_digest(offered.encode(), token.encode())

        def send_body(self, status, content_type, body, extra=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Security-Policy",
                             CONTENT_SECURITY_POLICY)
            self.send_header("X-Content-Type-Options", "nosniff")
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def send_json(self, status, value):
            body = json.dumps(value, sort_keys=True).encode()
            self.send_body(status, "application/json", body)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            parts = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(parts.query)
            path = parts.path
            if path == "/api/session":
                if not self.authorised(query):
                    self.send_json(403, {"error": "forbidden"})
                    return
                note_timing(timing_path, "session")
                self.send_json(200, {"ok": True, "pid": os.getpid()})
                return
            if path == "/export/sample.txt":
                if not self.authorised(query):
                    self.send_json(403, {"error": "forbidden"})
                    return
                stamp = datetime.datetime.now().isoformat(timespec="seconds")
                body = f"Zorvanti sample export\nmade {stamp}\n".encode()
                self.send_body(200, "text/plain; charset=utf-8", body, (
                    ("Content-Disposition",
                     'attachment; filename="zorvanti-sample.txt"'),))
                return
            self.send_static(path)

        def send_static(self, path):
            name = "index.html" if path == "/" else path[1:]
            # Only plain file names directly inside the front-end folder.
            if ("/" in name or name.startswith(".")
                    or name not in os.listdir(FRONTEND)):
                self.send_json(404, {"error": "not found"})
                return
            full = os.path.join(FRONTEND, name)
            if not os.path.isfile(full):
                self.send_json(404, {"error": "not found"})
                return
            with open(full, "rb") as handle:
                body = handle.read()
            extension = os.path.splitext(name)[1].lower()
            self.send_body(200, CONTENT_TYPES.get(
                extension, "application/octet-stream"), body)

    return EditorHandler


def remove_handshake(token):
    """Remove "launch.json" unless another engine has written its own since."""
    try:
        with open("launch.json", encoding="utf-8") as handle:
            current = json.load(handle)
    except (OSError, ValueError):
        return
    offered = current.get("token") if isinstance(current, dict) else None
    if isinstance(offered, str) and hmac.compare_digest(
            offered.encode(), token.encode()):
        try:
            os.unlink("launch.json")
        except FileNotFoundError:
            pass


def parse_exit_after(value):
    seconds, _, status = value.partition(":")
    return float(seconds), int(status or "0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--desktop", action="store_true")
    parser.add_argument("--parent-pid", type=int, required=True)
    arguments = parser.parse_args()

    switches = read_switches()
    note_timing(switches.get("PNK_DEV_TIMING"), "start")
    if switches.get("PNK_DEV_RECORD"):
        record_start(switches["PNK_DEV_RECORD"])

    # SIGTERM only sets a flag that the loop below reads at its next tick,
    # so that it never cuts into writing or removing the handshake.
    terminated = False
    if switches.get("PNK_DEV_IGNORE_SIGTERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        def terminate(signum, frame):
            nonlocal terminated
            terminated = True
        signal.signal(signal.SIGTERM, terminate)

    exit_at = None
    exit_status = 0
    if switches.get("PNK_DEV_EXIT_AFTER"):
        delay, exit_status = parse_exit_after(switches["PNK_DEV_EXIT_AFTER"])
        exit_at = time.monotonic() + delay

    token = secrets.token_urlsafe(32)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0),
        make_handler(token, switches.get("PNK_DEV_TIMING")))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"engine: development engine pid {os.getpid()} serving "
          f"http://127.0.0.1:{port}/ for parent {arguments.parent_pid}",
          flush=True)

    handshake_at = None
    if switches.get("PNK_DEV_NO_HANDSHAKE") != "1":
        delay = float(switches.get("PNK_DEV_HANDSHAKE_DELAY") or 0)
        handshake_at = time.monotonic() + delay
    pid = os.getpid()
    if switches.get("PNK_DEV_STALE_PID") == "1":
        pid += 1

    next_parent_check = time.monotonic()
    try:
        while True:
            if terminated:
                print("engine: SIGTERM received, exiting", flush=True)
                return 0
            now = time.monotonic()
            if handshake_at is not None and now >= handshake_at:
                write_json_atomically(
                    "launch.json", {"pid": pid, "port": port, "token": token})
                note_timing(switches.get("PNK_DEV_TIMING"), "handshake")
                print("engine: handshake written", flush=True)
                handshake_at = None
            if exit_at is not None and now >= exit_at:
                print(f"engine: exiting with status {exit_status} as asked",
                      flush=True)
                return exit_status
            if now >= next_parent_check:
                next_parent_check = now + PARENT_POLL_SECONDS
                if process_gone(arguments.parent_pid):
                    print("engine: parent process gone, exiting", flush=True)
                    return 0
            time.sleep(TICK_SECONDS)
    finally:
        remove_handshake(token)
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
