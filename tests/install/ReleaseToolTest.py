"""The release tool on a small bundle: pack, sign, verify, and every changed byte refused."""

import base64
import datetime
import json
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "zorvanti_release.py")
sys.path.insert(0, os.path.dirname(TOOL))

import zorvanti_release as release  # noqa: E402

PRODUCT = "com.pennakor.zorvanti"
URL = "https://127.0.0.1:8443/Zorvanti%20Local-58.tar.zst"


def run_tool(*arguments):
    return subprocess.run([sys.executable, "-B", TOOL, *arguments], capture_output=True, text=True)


class ReleaseToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zv-release-")
        self.bundle = os.path.join(self.folder, "Zorvanti Local.app")
        macos = os.path.join(self.bundle, "Contents", "MacOS")
        resources = os.path.join(self.bundle, "Contents", "Resources")
        os.makedirs(macos)
        os.makedirs(os.path.join(resources, "engine"))
        self.write_info()
        with open(os.path.join(macos, "zorvanti"), "w") as handle:
            handle.write("#!/bin/sh\necho hi\n")
        os.chmod(os.path.join(macos, "zorvanti"), 0o4775)  # setuid and group write are dropped
        with open(os.path.join(resources, "engine", "würfel · notes.txt"), "wb") as handle:
            handle.write(os.urandom(300_000))
        os.symlink("engine/würfel · notes.txt", os.path.join(resources, "link"))
        self.key = os.path.join(self.folder, "signing.pem")
        made = run_tool("keygen", "--private", self.key)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.public = made.stdout.strip()
        self.output = os.path.join(self.folder, "out")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def write_info(self, **changes):
        info = {"CFBundleIdentifier": PRODUCT, "CFBundleShortVersionString": "2.1.1", "CFBundleVersion": "58",
                "CFBundleExecutable": "zorvanti"}
        info.update(changes)
        with open(os.path.join(self.bundle, "Contents", "Info.plist"), "wb") as handle:
            plistlib.dump({key: value for key, value in info.items() if value is not None}, handle)

    def release(self, *extra):
        return run_tool("release", "--bundle", self.bundle, "--private", self.key, "--url", URL,
                        "--product", PRODUCT, "--version", "2.1.1", "--build", "58",
                        "--output-folder", self.output, *extra)

    def verify(self, feed_path, archive=None, public=None):
        arguments = ["verify", "--feed", feed_path, "--public-key", public or self.public,
                     "--product", PRODUCT]
        if archive:
            arguments += ["--archive", archive]
        return run_tool(*arguments)

    def test_key_file_is_private_and_the_public_key_is_32_bytes(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        self.assertEqual(len(base64.b64decode(self.public, validate=True)), 32)
        self.assertEqual(run_tool("public", "--private", self.key).stdout.strip(), self.public)
        # An existing key is never overwritten.
        self.assertNotEqual(run_tool("keygen", "--private", self.key).returncode, 0)

    def test_release_packs_signs_and_the_pair_verifies(self):
        made = self.release("--arch", "x86_64", "--sequence", "7", "--minimum-glibc", "2.36")
        self.assertEqual(made.returncode, 0, made.stderr)
        feed_path = os.path.join(self.output, "feed.json")
        archive = os.path.join(self.output, "Zorvanti Local-58.tar.zst")
        checked = self.verify(feed_path, archive)
        self.assertEqual(checked.returncode, 0, checked.stderr)

        with open(feed_path, "rb") as handle:
            envelope = json.loads(handle.read())
        self.assertEqual(set(envelope), {"payload", "signature"})
        payload_bytes = base64.b64decode(envelope["payload"], validate=True)
        payload = json.loads(payload_bytes)
        self.assertEqual(payload["schema"], 1)
        self.assertEqual(payload["product"], PRODUCT)
        self.assertEqual(payload["sequence"], 7)
        self.assertEqual((payload["version"], payload["build"], payload["arch"]), ("2.1.1", 58, "x86_64"))
        self.assertEqual(payload["minimum_glibc"], "2.36")
        self.assertEqual(payload["archive"]["url"], URL)
        self.assertEqual(payload["archive"]["size"], os.path.getsize(archive))
        self.assertEqual(payload["archive"]["unpacked_size"], 300_000 + len("#!/bin/sh\necho hi\n")
                         + os.path.getsize(os.path.join(self.bundle, "Contents", "Info.plist")))
        self.assertRegex(payload["published"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        # The signature is plain Ed25519 over the prefix and the payload bytes: OpenSSL agrees.
        message = os.path.join(self.folder, "message")
        with open(message, "wb") as handle:
            handle.write(b"ZORVANTI-UPDATE-FEED-1\n" + payload_bytes)
        signature = os.path.join(self.folder, "signature")
        with open(signature, "wb") as handle:
            handle.write(base64.b64decode(envelope["signature"]))
        openssl = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", self.public_pem(),
                                  "-rawin", "-in", message, "-sigfile", signature],
                                 capture_output=True, text=True)
        self.assertEqual(openssl.returncode, 0, openssl.stdout + openssl.stderr)

        # The archive: tar + zstd within the decoders' default window, entries under the bundle name,
        # modes normalised, the link kept, nothing else; unpacked by tar it is the bundle again.
        with open(archive, "rb") as handle:
            head = handle.read(32)
        self.assertLessEqual(release.frame_window_log(head), 27)
        unpacked = os.path.join(self.folder, "unpacked")
        os.makedirs(unpacked)
        subprocess.run(["tar", "--zstd", "-xf", archive, "-C", unpacked], check=True)
        copy = os.path.join(unpacked, "Zorvanti Local.app")
        self.assertEqual(sorted(os.listdir(unpacked)), ["Zorvanti Local.app"])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(copy, "Contents/MacOS/zorvanti")).st_mode) & 0o7777,
                         0o755 & ~self.umask())
        self.assertEqual(os.readlink(os.path.join(copy, "Contents/Resources/link")), "engine/würfel · notes.txt")
        with open(os.path.join(copy, "Contents/Resources/engine/würfel · notes.txt"), "rb") as a, \
                open(os.path.join(self.bundle, "Contents/Resources/engine/würfel · notes.txt"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        listing = subprocess.run(["tar", "--zstd", "-tvf", archive], capture_output=True, text=True, check=True)
        self.assertNotIn("rws", listing.stdout)

    def test_any_changed_byte_or_another_key_is_refused(self):
        self.assertEqual(self.release().returncode, 0)
        feed_path = os.path.join(self.output, "feed.json")
        archive = os.path.join(self.output, "Zorvanti Local-58.tar.zst")
        with open(feed_path, "rb") as handle:
            envelope = json.loads(handle.read())
        payload = bytearray(base64.b64decode(envelope["payload"]))
        signature = bytearray(base64.b64decode(envelope["signature"]))

        def feed_with(payload_bytes, signature_bytes):
            path = os.path.join(self.folder, "changed.json")
            with open(path, "w") as handle:
                json.dump({"payload": base64.b64encode(bytes(payload_bytes)).decode(),
                           "signature": base64.b64encode(bytes(signature_bytes)).decode()}, handle)
            return path

        # The untouched envelope rebuilt the same way still verifies: the changes below are the cause.
        self.assertEqual(self.verify(feed_with(payload, signature)).returncode, 0)
        for index in (0, len(payload) // 2, len(payload) - 1):
            changed = bytearray(payload)
            changed[index] ^= 0x01
            result = self.verify(feed_with(changed, signature))
            self.assertNotEqual(result.returncode, 0, index)
            self.assertIn("signature is not valid", result.stderr)
        changed = bytearray(signature)
        changed[10] ^= 0x80
        self.assertIn("signature is not valid", self.verify(feed_with(payload, changed)).stderr)

        other = os.path.join(self.folder, "other.pem")
        other_public = run_tool("keygen", "--private", other).stdout.strip()
        self.assertIn("signature is not valid", self.verify(feed_path, public=other_public).stderr)

        # Loose base64 is refused before any signature check.
        loose = os.path.join(self.folder, "loose.json")
        with open(loose, "w") as handle:
            json.dump({"payload": envelope["payload"] + "\n", "signature": envelope["signature"]}, handle)
        self.assertIn("not standard base64", self.verify(loose).stderr)

        # A changed archive byte no longer matches the signed checksum.
        with open(archive, "r+b") as handle:
            handle.seek(os.path.getsize(archive) // 2)
            byte = handle.read(1)
            handle.seek(-1, os.SEEK_CUR)
            handle.write(bytes([byte[0] ^ 0xFF]))
        result = self.verify(feed_path, archive)
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, "checksum differs|damaged")

    def test_expired_feed_and_other_product_are_refused(self):
        self.assertEqual(self.release("--days", "1").returncode, 0)
        feed_path = os.path.join(self.output, "feed.json")
        later = run_tool("verify", "--feed", feed_path, "--public-key", self.public, "--now", "2099-01-01T00:00:00Z")
        self.assertIn("expired", later.stderr)
        other = run_tool("verify", "--feed", feed_path, "--public-key", self.public, "--product", "com.example.other")
        self.assertIn("another product", other.stderr)

    def test_bundles_with_entries_the_app_refuses_are_not_packed(self):
        cases = {
            "absolute link": lambda path: os.symlink("/etc/passwd", path),
            "link upwards": lambda path: os.symlink("../../x", path),
            "link with an empty part": lambda path: os.symlink("MacOS//zorvanti", path),
            "fifo": lambda path: os.mkfifo(path),
        }
        for name, make in cases.items():
            with self.subTest(name):
                path = os.path.join(self.bundle, "Contents", "bad")
                make(path)
                result = run_tool("pack", "--bundle", self.bundle, "--output", os.path.join(self.folder, "x.tar.zst"))
                self.assertNotEqual(result.returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(self.folder, "x.tar.zst")))
                os.unlink(path)
        # Without them the same bundle packs.
        self.assertEqual(run_tool("pack", "--bundle", self.bundle, "--output",
                                  os.path.join(self.folder, "x.tar.zst")).returncode, 0)

    def test_release_refuses_what_the_app_would_refuse(self):
        cases = {
            "another identifier": ({"CFBundleIdentifier": "com.example.other"}, (), "identifier"),
            "another version": ({"CFBundleShortVersionString": "2.1.0"}, (), "version"),
            "another build": ({"CFBundleVersion": "57"}, (), "build"),
            "no build": ({"CFBundleVersion": None}, (), "build"),
            "no executable": ({"CFBundleExecutable": "missing"}, (), "executable"),
            "the try-out's trust key": ({"PNKUpdateTrustedCertificates": "/tmp/ca.pem"}, (),
                                        "PNKUpdateTrustedCertificates"),
            "an empty version": ({"CFBundleShortVersionString": ""}, ("--version", ""), "version"),
        }
        for name, (changes, arguments, message) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.output, ignore_errors=True)
                self.write_info(**changes)
                result = run_tool("release", "--bundle", self.bundle, "--private", self.key, "--url", URL,
                                  "--product", PRODUCT, "--version", "2.1.1", "--build", "58",
                                  "--output-folder", self.output, *arguments)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.output, "feed.json")))
        # The same bundle with its own facts is released.
        self.write_info()
        self.assertEqual(self.release().returncode, 0)

    def test_a_payload_the_app_refuses_is_never_signed_or_verified(self):
        archive = os.path.join(self.folder, "x.tar.zst")
        self.assertEqual(run_tool("pack", "--bundle", self.bundle, "--output", archive).returncode, 0)
        size, sha256, unpacked = release.archive_facts(archive)
        now = datetime.datetime.now(datetime.timezone.utc)

        def payload(**changes):
            value = {"schema": 1, "product": PRODUCT, "sequence": 1, "published": release.rfc3339(now),
                     "expires": release.rfc3339(now + datetime.timedelta(days=1)), "version": "2.1.1",
                     "build": 58, "arch": "x86_64", "release_notes": "",
                     "archive": {"url": URL, "size": size, "unpacked_size": unpacked, "sha256": sha256}}
            value.update(changes)
            return value

        with self.assertRaises(release.ReleaseError):
            release.check_payload(payload(version=""), PRODUCT, now)
        archive_facts = payload()["archive"]
        archive_facts["unpacked_size"] = 0
        with self.assertRaises(release.ReleaseError):
            release.check_payload(payload(archive=archive_facts), PRODUCT, now)
        release.check_payload(payload(), PRODUCT, now)

        # A key named twice is refused, as the app refuses it.
        key = release.load_private_key(self.key)
        text = json.dumps(payload()).encode()
        twice = b'{"build": 2, ' + text[1:]
        with self.assertRaises(release.ReleaseError):
            release.verify(release.sign(key, twice), self.public, PRODUCT)
        release.verify(release.sign(key, text), self.public, PRODUCT)

    def public_pem(self):
        path = os.path.join(self.folder, "public.pem")
        der = bytes.fromhex("302a300506032b6570032100") + base64.b64decode(self.public)
        with open(path, "w") as handle:
            handle.write("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PUBLIC KEY-----\n")
        return path

    @staticmethod
    def umask():
        current = os.umask(0)
        os.umask(current)
        return current


if __name__ == "__main__":
    unittest.main()
