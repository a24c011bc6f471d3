#!/usr/bin/python3
"""Packs an app bundle as a signed update: archive, feed, and a check of both.

Commands:
  keygen  --private FILE                    new Ed25519 signing key (PEM, mode 0600);
                                            prints the public key for PNKUpdatePublicKey
  public  --private FILE                    prints the public key of a signing key
  pack    --bundle APP --output FILE [--level N]
                                            APP as tar + zstd (level 19 unless given, window at
                                            most 2^27)
  sign    --private FILE --archive FILE --url URL --product ID --version V --build N
          [--arch A] [--sequence N] [--days N] [--minimum-glibc V] [--notes FILE]
          --output FEED                     signs a feed for the archive
  verify  --feed FEED --public-key BASE64 [--archive FILE] [--product ID] [--now RFC3339]
                                            checks a feed (and its archive) as the app does
  release --bundle APP --private FILE --url URL --output-folder DIR [--level N] [sign options]
                                            check the bundle's identifier, version, build and
                                            executable against the options (and that it carries
                                            no try-out key), pack, sign, then verify the pair

The feed is {"payload": base64, "signature": base64}; the signature is Ed25519 over
"ZORVANTI-UPDATE-FEED-1\\n" followed by the exact payload bytes. A passphrase-protected key reads
its passphrase from the environment variable ZORVANTI_SIGNING_PASSPHRASE.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import platform
import plistlib
import re
import stat
import subprocess
import sys
import tarfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)

SIGNING_PREFIX = b"ZORVANTI-UPDATE-FEED-1\n"
# Development-only: names the loopback authority of a try-out copy; never in a released bundle.
TRY_OUT_TRUST_KEY = "PNKUpdateTrustedCertificates"
SCHEMA = 1
LARGEST_FEED = 64 * 1024
LARGEST_ARCHIVE = 8 << 30
LARGEST_UNPACKED = 32 << 30
LARGEST_ENTRY_COUNT = 200_000
LARGEST_WINDOW_LOG = 27
ZSTD_LEVEL = 19
ARCHES = ("x86_64", "aarch64")
BASE64_PATTERN = re.compile(r"^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$")
RFC3339_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


class ReleaseError(Exception):
    pass


# --- keys -------------------------------------------------------------------------------------

def load_private_key(path):
    with open(path, "rb") as handle:
        data = handle.read()
    passphrase = os.environ.get("ZORVANTI_SIGNING_PASSPHRASE")
    try:
        key = serialization.load_pem_private_key(
            data, passphrase.encode() if passphrase else None)
    except (ValueError, TypeError) as error:
        raise ReleaseError(f"{path} is not a usable signing key ({error})") from None
    if not isinstance(key, Ed25519PrivateKey):
        raise ReleaseError(f"{path} is not an Ed25519 key")
    return key


def public_key_text(private_key):
    raw = private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def write_private_key(path, key):
    data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "wb") as handle:
        handle.write(data)


def strict_base64(text, what):
    if not isinstance(text, str) or not BASE64_PATTERN.fullmatch(text):
        raise ReleaseError(f"{what} is not standard base64")
    return base64.b64decode(text, validate=True)


def public_key_from_text(text):
    raw = strict_base64(text, "the public key")
    if len(raw) != 32 or raw == bytes(32):
        raise ReleaseError("the public key is not 32 bytes of an Ed25519 key")
    return Ed25519PublicKey.from_public_bytes(raw)


# --- archive ----------------------------------------------------------------------------------

def entry_mode(mode):
    if stat.S_ISDIR(mode):
        return 0o755
    return 0o755 if mode & 0o111 else 0o644


def bundle_entries(bundle):
    """The bundle's entries in a stable order, checked as the app's unpacker checks them."""
    bundle = os.path.abspath(bundle)
    name = os.path.basename(bundle.rstrip("/"))
    if not name.endswith(".app") or not os.path.isdir(bundle) or os.path.islink(bundle):
        raise ReleaseError(f"{bundle} is not an app folder")
    entries = [(bundle, name)]
    for folder, folders, files in os.walk(bundle):
        folders.sort()
        for leaf in sorted(folders + files):
            path = os.path.join(folder, leaf)
            relative = os.path.join(name, os.path.relpath(path, bundle))
            try:
                relative.encode("utf-8")
            except UnicodeEncodeError:
                raise ReleaseError(f"{path}: the name is not UTF-8") from None
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                target = os.readlink(path)
                # Relative, without "..", and without empty or "." parts: the app refuses the rest.
                if target.startswith("/") or any(part in ("", ".", "..") for part in target.split("/")):
                    raise ReleaseError(f"{path}: a link must stay inside its folder")
            elif stat.S_ISREG(info.st_mode):
                if info.st_nlink > 1:
                    raise ReleaseError(f"{path}: hard links are not allowed")
            elif not stat.S_ISDIR(info.st_mode):
                raise ReleaseError(f"{path}: only files, folders and links are allowed")
            entries.append((path, relative))
    if len(entries) > LARGEST_ENTRY_COUNT:
        raise ReleaseError("the bundle has too many entries")
    return entries


def check_bundle_info(bundle, product, version, build):
    """The bundle is the release it is published as, as the app checks it after unpacking, and
    carries nothing meant only for a try-out copy."""
    path = os.path.join(bundle, "Contents", "Info.plist")
    try:
        with open(path, "rb") as handle:
            info = plistlib.load(handle)
    except (OSError, plistlib.InvalidFileException, ValueError) as error:
        raise ReleaseError(f"{path} cannot be read ({error})") from None
    require(isinstance(info, dict), f"{path} is not a dictionary")
    require(info.get("CFBundleIdentifier") == product,
            f"the bundle's identifier {info.get('CFBundleIdentifier')!r} is not --product {product!r}")
    require(version != "" and info.get("CFBundleShortVersionString") == version,
            f"the bundle's version {info.get('CFBundleShortVersionString')!r} is not --version {version!r}")
    require(info.get("CFBundleVersion") == str(build),
            f"the bundle's build {info.get('CFBundleVersion')!r} is not --build {build}")
    executable = info.get("CFBundleExecutable")
    require(isinstance(executable, str) and executable not in ("", ".", "..") and "/" not in executable,
            "the bundle names no executable")
    program = os.path.join(bundle, "Contents", "MacOS", executable)
    require(os.path.isfile(program) and not os.path.islink(program) and os.access(program, os.X_OK),
            f"the bundle's executable {executable!r} is not an executable file in Contents/MacOS")
    require(TRY_OUT_TRUST_KEY not in info,
            f"the bundle carries {TRY_OUT_TRUST_KEY}, which only development try-out copies may carry")


def write_tar(entries, stream):
    with tarfile.open(fileobj=stream, mode="w|", format=tarfile.PAX_FORMAT) as archive:
        for path, relative in entries:
            info = archive.gettarinfo(path, arcname=relative)
            info.mode = entry_mode(os.lstat(path).st_mode)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if info.isreg():
                with open(path, "rb") as handle:
                    archive.addfile(info, handle)
            else:
                archive.addfile(info)


def pack(bundle, output, level=ZSTD_LEVEL):
    if not 1 <= level <= ZSTD_LEVEL:
        raise ReleaseError(f"the zstd level must be 1 to {ZSTD_LEVEL}")
    entries = bundle_entries(bundle)
    temporary = output + ".partial"
    with open(temporary, "wb") as target:
        compressor = subprocess.Popen(
            ["zstd", "-q", f"-{level}", "--no-progress", "-c", "-"],
            stdin=subprocess.PIPE, stdout=target)
        try:
            write_tar(entries, compressor.stdin)
        finally:
            compressor.stdin.close()
            status = compressor.wait()
    if status != 0:
        os.unlink(temporary)
        raise ReleaseError("zstd failed")
    os.replace(temporary, output)
    return output


def frame_window_log(data):
    """log2 of the window the first zstd frame needs, from its header."""
    if data[:4] != ZSTD_MAGIC or len(data) < 6:
        raise ReleaseError("the archive is not zstd")
    descriptor = data[4]
    single_segment = descriptor & 0x20
    if single_segment:
        # The window is the content size, which the header then carries.
        size_flag = descriptor >> 6
        dictionary_flag = descriptor & 0x3
        offset = 5 + (0, 1, 2, 4)[dictionary_flag]
        width = (1, 2, 4, 8)[size_flag]
        size = int.from_bytes(data[offset:offset + width], "little")
        if width == 2:
            size += 256
        return max(size - 1, 1).bit_length()
    window = data[5]
    exponent = window >> 3
    mantissa = window & 7
    base = 1 << (10 + exponent)
    size = base + (base // 8) * mantissa
    return (size - 1).bit_length()


def archive_facts(path):
    """Size, SHA-256 and the unpacked size of an archive, with its entries checked."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as handle:
        head = handle.read(32)
        handle.seek(0)
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
    if frame_window_log(head) > LARGEST_WINDOW_LOG:
        raise ReleaseError("the archive needs a zstd window above 2^27")
    decompressor = subprocess.Popen(["zstd", "-q", "-d", "-c", path], stdout=subprocess.PIPE)
    unpacked = 0
    names = set()
    try:
        with tarfile.open(fileobj=decompressor.stdout, mode="r|") as archive:
            for member in archive:
                if not (member.isreg() or member.isdir() or member.issym()):
                    raise ReleaseError(f"{member.name}: entry type not allowed")
                if member.name in names:
                    raise ReleaseError(f"{member.name}: duplicate entry")
                names.add(member.name)
                unpacked += member.size if member.isreg() else 0
        # The stream reader stops at the end-of-archive blocks; the rest of the padding is read
        # too, so that zstd never writes into a closed pipe and fails on an intact archive.
        for _ in iter(lambda: decompressor.stdout.read(1 << 16), b""):
            pass
    except tarfile.TarError as error:
        raise ReleaseError(f"the archive is damaged ({error})") from None
    finally:
        decompressor.stdout.close()
        status = decompressor.wait()
    if status != 0:
        raise ReleaseError("the archive is damaged")
    return size, digest.hexdigest(), unpacked


# --- feed -------------------------------------------------------------------------------------

def rfc3339(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_rfc3339(text, what):
    if not isinstance(text, str) or not RFC3339_UTC.fullmatch(text):
        raise ReleaseError(f"{what} is not an RFC 3339 UTC time")
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def machine_arch():
    machine = platform.machine()
    return {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)


def build_payload(arguments, archive):
    size, sha256, unpacked = archive_facts(archive)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if not arguments.url.startswith("https://"):
        raise ReleaseError("the archive address must use https")
    payload = {
        "schema": SCHEMA,
        "product": arguments.product,
        # Raised at every signing: the signing time in seconds, unless given.
        "sequence": arguments.sequence if arguments.sequence is not None else int(now.timestamp()),
        "published": rfc3339(now),
        "expires": rfc3339(now + datetime.timedelta(days=arguments.days)),
        "version": arguments.version,
        "build": arguments.build,
        "arch": arguments.arch or machine_arch(),
        "archive": {"url": arguments.url, "size": size, "unpacked_size": unpacked, "sha256": sha256},
        "release_notes": "",
    }
    if arguments.minimum_glibc:
        payload["minimum_glibc"] = arguments.minimum_glibc
    if arguments.notes:
        with open(arguments.notes, encoding="utf-8") as handle:
            payload["release_notes"] = handle.read()
    check_payload(payload, arguments.product, now)
    return json.dumps(payload, ensure_ascii=False, sort_keys=True, indent=1).encode("utf-8")


def sign(private_key, payload):
    signature = private_key.sign(SIGNING_PREFIX + payload)
    feed = {"payload": base64.b64encode(payload).decode("ascii"),
            "signature": base64.b64encode(signature).decode("ascii")}
    text = json.dumps(feed, indent=1).encode("ascii") + b"\n"
    if len(text) > LARGEST_FEED:
        raise ReleaseError("the feed is larger than 64 KiB (shorten the release notes)")
    return text


def require(condition, message):
    if not condition:
        raise ReleaseError(message)


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def check_payload(payload, product, now):
    require(isinstance(payload, dict), "the payload is not an object")
    require(payload.get("schema") == SCHEMA and is_integer(payload.get("schema")), "schema is not 1")
    for key in ("product", "version", "arch", "release_notes"):
        require(isinstance(payload.get(key), str), f"{key} is missing or not text")
    require(payload["version"] != "", "version is empty")
    require(is_integer(payload.get("sequence")), "sequence is not an integer")
    require(is_integer(payload.get("build")) and payload["build"] >= 1, "build is not a whole number above 0")
    published = parse_rfc3339(payload.get("published"), "published")
    expires = parse_rfc3339(payload.get("expires"), "expires")
    require(published <= expires, "the feed expires before it is published")
    if "minimum_glibc" in payload:
        require(isinstance(payload["minimum_glibc"], str)
                and re.fullmatch(r"\d+\.\d+", payload["minimum_glibc"]), "minimum_glibc is not a version")
    archive = payload.get("archive")
    require(isinstance(archive, dict), "archive is missing")
    url = archive.get("url")
    require(isinstance(url, str) and re.match(r"^https://[^/?#@\s]+", url), "the archive address is not https with a host")
    require(is_integer(archive.get("size")) and 0 < archive["size"] <= LARGEST_ARCHIVE, "archive size out of range")
    require(is_integer(archive.get("unpacked_size")) and 0 < archive["unpacked_size"] <= LARGEST_UNPACKED,
            "unpacked size out of range")
    require(isinstance(archive.get("sha256"), str) and re.fullmatch(r"[0-9a-f]{64}", archive["sha256"]),
            "sha256 is not 64 lower-case hex digits")
    require(payload["arch"] in ARCHES, "arch is not x86_64 or aarch64")
    if product is not None:
        require(payload["product"] == product, "the feed is for another product")
    require(now < expires, "the feed has expired")


def without_repeated_keys(pairs):
    """An object hook for json: a key named twice is refused, as the app refuses it."""
    names = [name for name, _ in pairs]
    if len(set(names)) != len(names):
        raise ReleaseError("a key is named twice")
    return dict(pairs)


def verify(feed_bytes, public_key_text_value, product=None, archive=None, now=None):
    """Checks a feed in the app's order; returns the payload. Raises ReleaseError."""
    require(len(feed_bytes) <= LARGEST_FEED, "the feed is larger than 64 KiB")
    try:
        envelope = json.loads(feed_bytes.decode("utf-8"), object_pairs_hook=without_repeated_keys)
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise ReleaseError("the feed is not JSON") from None
    require(isinstance(envelope, dict) and isinstance(envelope.get("payload"), str)
            and isinstance(envelope.get("signature"), str), "the feed is not a signed envelope")
    payload_bytes = strict_base64(envelope["payload"], "the payload")
    signature = strict_base64(envelope["signature"], "the signature")
    require(len(signature) == 64, "the signature is not 64 bytes")
    try:
        public_key_from_text(public_key_text_value).verify(signature, SIGNING_PREFIX + payload_bytes)
    except InvalidSignature:
        raise ReleaseError("the signature is not valid") from None
    try:
        payload = json.loads(payload_bytes.decode("utf-8"), object_pairs_hook=without_repeated_keys)
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise ReleaseError("the payload is not JSON") from None
    check_payload(payload, product, now or datetime.datetime.now(datetime.timezone.utc))
    if archive is not None:
        size, sha256, unpacked = archive_facts(archive)
        require(size == payload["archive"]["size"], "the archive's size differs from the signed size")
        require(sha256 == payload["archive"]["sha256"], "the archive's checksum differs from the signed one")
        require(unpacked == payload["archive"]["unpacked_size"], "the unpacked size differs from the signed one")
    return payload


# --- commands ---------------------------------------------------------------------------------

def add_sign_options(parser, needs_archive):
    parser.add_argument("--private", required=True)
    if needs_archive:
        parser.add_argument("--archive", required=True)
        parser.add_argument("--output", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--product", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--build", required=True, type=int)
    parser.add_argument("--arch", choices=ARCHES)
    parser.add_argument("--sequence", type=int)
    parser.add_argument("--days", type=int, default=14)
    parser.add_argument("--minimum-glibc")
    parser.add_argument("--notes")


def write_file(path, data):
    temporary = path + ".partial"
    with open(temporary, "wb") as handle:
        handle.write(data)
    os.replace(temporary, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    keygen = commands.add_parser("keygen")
    keygen.add_argument("--private", required=True)
    public = commands.add_parser("public")
    public.add_argument("--private", required=True)
    packer = commands.add_parser("pack")
    packer.add_argument("--bundle", required=True)
    packer.add_argument("--output", required=True)
    packer.add_argument("--level", type=int, default=ZSTD_LEVEL)
    signer = commands.add_parser("sign")
    add_sign_options(signer, True)
    verifier = commands.add_parser("verify")
    verifier.add_argument("--feed", required=True)
    verifier.add_argument("--public-key", required=True)
    verifier.add_argument("--archive")
    verifier.add_argument("--product")
    verifier.add_argument("--now")
    release = commands.add_parser("release")
    release.add_argument("--bundle", required=True)
    release.add_argument("--output-folder", required=True)
    release.add_argument("--level", type=int, default=ZSTD_LEVEL)
    add_sign_options(release, False)
    arguments = parser.parse_args(argv)

    try:
        if arguments.command == "keygen":
            key = Ed25519PrivateKey.generate()
            write_private_key(arguments.private, key)
            print(public_key_text(key))
        elif arguments.command == "public":
            print(public_key_text(load_private_key(arguments.private)))
        elif arguments.command == "pack":
            pack(arguments.bundle, arguments.output, arguments.level)
        elif arguments.command == "sign":
            key = load_private_key(arguments.private)
            write_file(arguments.output, sign(key, build_payload(arguments, arguments.archive)))
        elif arguments.command == "verify":
            with open(arguments.feed, "rb") as handle:
                feed = handle.read()
            now = parse_rfc3339(arguments.now, "--now") if arguments.now else None
            payload = verify(feed, arguments.public_key, arguments.product, arguments.archive, now)
            print(f"valid: {payload['product']} {payload['version']} (build {payload['build']}), "
                  f"sequence {payload['sequence']}, expires {payload['expires']}")
        elif arguments.command == "release":
            key = load_private_key(arguments.private)
            os.makedirs(arguments.output_folder, exist_ok=True)
            name = os.path.basename(os.path.abspath(arguments.bundle)).removesuffix(".app")
            archive = os.path.join(arguments.output_folder, f"{name}-{arguments.build}.tar.zst")
            feed_path = os.path.join(arguments.output_folder, "feed.json")
            check_bundle_info(os.path.abspath(arguments.bundle), arguments.product, arguments.version,
                              arguments.build)
            pack(arguments.bundle, archive, arguments.level)
            feed = sign(key, build_payload(arguments, archive))
            # The published pair is checked before it is written where it would be served.
            verify(feed, public_key_text(key), arguments.product, archive)
            write_file(feed_path, feed)
            print(feed_path)
    except (ReleaseError, OSError) as error:
        print(f"zorvanti_release: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
