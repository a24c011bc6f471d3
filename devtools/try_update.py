#!/usr/bin/python3
"""Tries a signed update by hand with the development bundle.

Usage: try_update.py [--build DIR] [--folder DIR] [--level N] [--no-launch | --check]

From the built development bundle it makes, under FOLDER (build/try-update):
  keys/dev-signing.pem    a development signing key made on this machine (kept between runs,
                          never part of the repository)
  tls/                    a certificate authority and a 127.0.0.1 certificate made for this run
  Applications/Zorvanti Local.app   the "running" copy: build 1, configured for the feed below
  newer/Zorvanti Local.app          the "newer" copy: the next version, build 2
  release/                its signed feed and tar.zst archive
then serves the release on https://127.0.0.1:<port>/ and starts the running copy with its own
support and settings folders. Both copies carry their own bundle identifier (the development one
with ".tryout" added), so the running copy is an instance of its own beside a copy started by
scripts/run.sh. Choose "Check for Updates…" in the application menu to see the
whole road: check, download, verification, the editor's save, install and the new build.

--no-launch serves without starting the application; --check fetches the feed and the archive
over HTTPS once, verifies them as the application would, and exits (used by the tests).

The plain development bundle (build/Zorvanti Local.app) is never changed: without a feed address
and a public key its updates stay unavailable.
"""

import argparse
import datetime
import http.server
import ipaddress
import os
import plistlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import types
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import zorvanti_release as release  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

BUNDLE_NAME = "Zorvanti Local.app"
EXECUTABLE = "Contents/MacOS/zorvanti"
# Development-only key naming the authority that signed the loopback server's certificate.
TRUSTED_CERTIFICATES_KEY = "PNKUpdateTrustedCertificates"
# Added to the bundle identifier of the try-out copies: one running copy is allowed per identifier.
TRY_OUT_SUFFIX = ".tryout"


def private_folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def write_private(path, data):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "wb") as handle:
        handle.write(data)


def make_tls(folder):
    """A throw-away authority and a certificate for 127.0.0.1 that it signed."""
    private_folder(folder)
    now = datetime.datetime.now(datetime.timezone.utc)
    authority_key = ec.generate_private_key(ec.SECP256R1())
    authority_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Zorvanti development update authority")])
    authority = (x509.CertificateBuilder()
                 .subject_name(authority_name).issuer_name(authority_name)
                 .public_key(authority_key.public_key())
                 .serial_number(x509.random_serial_number())
                 .not_valid_before(now - datetime.timedelta(minutes=5))
                 .not_valid_after(now + datetime.timedelta(days=7))
                 .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                 .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                critical=True)
                 .sign(authority_key, hashes.SHA256()))
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = (x509.CertificateBuilder()
              .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
              .issuer_name(authority_name)
              .public_key(server_key.public_key())
              .serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(minutes=5))
              .not_valid_after(now + datetime.timedelta(days=7))
              .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                             critical=False)
              .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
              .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
              .sign(authority_key, hashes.SHA256()))
    paths = types.SimpleNamespace(authority=os.path.join(folder, "authority.pem"),
                                  certificate=os.path.join(folder, "server.pem"),
                                  key=os.path.join(folder, "server-key.pem"))
    with open(paths.authority, "wb") as handle:
        handle.write(authority.public_bytes(serialization.Encoding.PEM))
    with open(paths.certificate, "wb") as handle:
        handle.write(server.public_bytes(serialization.Encoding.PEM))
    write_private(paths.key, server_key.private_bytes(serialization.Encoding.PEM,
                                                      serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption()))
    return paths


def signing_key(folder):
    path = os.path.join(private_folder(folder), "dev-signing.pem")
    if not os.path.exists(path):
        release.write_private_key(path, release.Ed25519PrivateKey.generate())
    return release.load_private_key(path)


def copy_bundle(source, destination, self_contained):
    """Copies the bundle. A self-contained copy replaces its links to the system's interpreter and
    library by copies (an update archive may only hold links inside their folder) and leaves out
    compiled caches and the library's own tests."""
    def ignore(folder, names):
        left_out = {name for name in names if name == "__pycache__"}
        if self_contained and os.path.basename(folder) == "python3.11":
            left_out |= {name for name in names
                         if name in ("test", "idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3")
                         or name.startswith("config-3.11")}
        return left_out

    if os.path.lexists(destination):
        shutil.rmtree(destination)
    shutil.copytree(source, destination, symlinks=not self_contained, ignore=ignore)


def configure(bundle, identifier, version, build, feed_url, public_key, authority):
    path = os.path.join(bundle, "Contents", "Info.plist")
    with open(path, "rb") as handle:
        info = plistlib.load(handle)
    info["CFBundleIdentifier"] = identifier
    info["CFBundleShortVersionString"] = version
    info["CFBundleVersion"] = str(build)
    info["PNKUpdateFeedURL"] = feed_url
    info["PNKUpdatePublicKey"] = public_key
    info[TRUSTED_CERTIFICATES_KEY] = authority
    with open(path, "wb") as handle:
        plistlib.dump(info, handle)
    return info


class ReleaseServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, files, tls):
        self.files = files  # URL path -> file path
        super().__init__(("127.0.0.1", 0), ReleaseHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls.certificate, tls.key)
        self.socket = context.wrap_socket(self.socket, server_side=True)


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *arguments):
        print("server: " + format % arguments, flush=True)

    def do_GET(self):
        path = self.server.files.get(urllib.parse.unquote(urllib.parse.urlsplit(self.path).path))
        if not path:
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start = 0
        requested = self.headers.get("Range")
        if requested:
            if not (requested.startswith("bytes=") and requested.endswith("-")
                    and requested[6:-1].isdigit()):
                self.send_error(416)
                return
            start = int(requested[6:-1])
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        self.send_response(206 if requested else 200)
        if requested:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Type", "application/json" if path.endswith(".json") else "application/zstd")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        with open(path, "rb") as handle:
            handle.seek(start)
            shutil.copyfileobj(handle, self.wfile)


def check(server_url, feed_path, archive_name, authority, public_key, product):
    """Fetches the release over HTTPS, trusting only the run's authority, and verifies it."""
    context = ssl.create_default_context(cafile=authority)
    with urllib.request.urlopen(server_url + "feed.json", context=context, timeout=30) as answer:
        feed = answer.read()
    with open(feed_path, "rb") as handle:
        if feed != handle.read():
            raise release.ReleaseError("the served feed differs from the written one")
    with tempfile.TemporaryDirectory() as folder:
        archive = os.path.join(folder, archive_name)
        with urllib.request.urlopen(server_url + urllib.parse.quote(archive_name), context=context,
                                    timeout=60) as answer, open(archive, "wb") as handle:
            shutil.copyfileobj(answer, handle)
        payload = release.verify(feed, public_key, product, archive)
        # A resumed download asks for the rest only.
        request = urllib.request.Request(server_url + urllib.parse.quote(archive_name),
                                         headers={"Range": "bytes=10-"})
        with urllib.request.urlopen(request, context=context, timeout=60) as answer:
            rest = answer.read()
            if answer.status != 206 or len(rest) != payload["archive"]["size"] - 10:
                raise release.ReleaseError("the server does not resume downloads")
    print(f"check: {payload['version']} (build {payload['build']}) verified over HTTPS", flush=True)


def launch(executable, folder):
    environment = dict(os.environ)
    environment["PNK_APP_SUPPORT"] = os.path.join(folder, "support")
    environment["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
    command = [executable]
    if not environment.get("DISPLAY") and not environment.get("WAYLAND_DISPLAY"):
        print("No display found: starting under Xvfb.", flush=True)
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", executable]
    return subprocess.Popen(command, env=environment)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--folder")
    parser.add_argument("--level", type=int, default=3, help="zstd level of the archive (releases use 19)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--no-launch", action="store_true")
    mode.add_argument("--check", action="store_true")
    arguments = parser.parse_args(argv)

    source = os.path.abspath(os.path.join(arguments.build, BUNDLE_NAME))
    if not os.access(os.path.join(source, EXECUTABLE), os.X_OK):
        print(f"try_update: build the development bundle first ({source})", file=sys.stderr)
        return 1
    folder = os.path.abspath(arguments.folder or os.path.join(arguments.build, "try-update"))
    private_folder(folder)
    for stale in ("Applications", "newer", "release"):
        shutil.rmtree(os.path.join(folder, stale), ignore_errors=True)

    key = signing_key(os.path.join(folder, "keys"))
    public_key = release.public_key_text(key)
    tls = make_tls(os.path.join(folder, "tls"))
    release_folder = os.path.join(folder, "release")
    os.makedirs(release_folder)
    feed_path = os.path.join(release_folder, "feed.json")
    archive_name = "Zorvanti Local-2.tar.zst"
    archive_path = os.path.join(release_folder, archive_name)
    server = ReleaseServer({"/feed.json": feed_path, "/" + archive_name: archive_path}, tls)
    server_url = f"https://127.0.0.1:{server.server_address[1]}/"
    feed_url = server_url + "feed.json"

    with open(os.path.join(source, "Contents", "Info.plist"), "rb") as handle:
        info = plistlib.load(handle)
    product = info["CFBundleIdentifier"] + TRY_OUT_SUFFIX
    version = info.get("CFBundleShortVersionString", "1.0.0")
    newer_version = version + ".1"

    running = os.path.join(folder, "Applications", BUNDLE_NAME)
    copy_bundle(source, running, self_contained=False)
    configure(running, product, version, 1, feed_url, public_key, tls.authority)
    newer = os.path.join(folder, "newer", BUNDLE_NAME)
    copy_bundle(source, newer, self_contained=True)
    configure(newer, product, newer_version, 2, feed_url, public_key, tls.authority)

    print(f"Packing {newer_version} (build 2)…", flush=True)
    release.pack(newer, archive_path, arguments.level)
    notes = os.path.join(release_folder, "notes.txt")
    with open(notes, "w", encoding="utf-8") as handle:
        handle.write(f"Development build {newer_version} made by scripts/try-update.sh.\n")
    options = types.SimpleNamespace(url=server_url + urllib.parse.quote(archive_name), product=product,
                                    version=newer_version, build=2, arch=None, sequence=None, days=14,
                                    minimum_glibc=None, notes=notes)
    feed = release.sign(key, release.build_payload(options, archive_path))
    release.verify(feed, public_key, product, archive_path)
    with open(feed_path, "wb") as handle:
        handle.write(feed)

    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        if arguments.check:
            check(server_url, feed_path, archive_name, tls.authority, public_key, product)
            return 0
        print(f"Serving {feed_url}\nRunning copy: {running} ({version}, build 1)\n"
              f"Offered: {newer_version} (build 2)\nPress Ctrl-C to stop serving.", flush=True)
        if not arguments.no_launch:
            launch(os.path.join(running, EXECUTABLE), folder)
        thread.join()
    except KeyboardInterrupt:
        pass
    finally:
        server.shutdown()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (release.ReleaseError, OSError) as failure:
        print(f"try_update: {failure}", file=sys.stderr)
        sys.exit(1)
