#!/usr/bin/env python3.11
"""Assembles the resources of the development bundle.

Usage: assemble_bundle.py --bundle APP --engine DIR --plist FILE
                          --python /usr/bin/python3.11 --app-folders FILE

Lays out APP/Contents with Info.plist, MacOS/ (the build places the program
there), and Resources/ holding:
  python/bin/python3.11     a link to the system interpreter
  python/lib/python3.11/    links to every entry of the system's standard
                            library, plus site-packages/certifi/cacert.pem
                            linked to the system's certificate bundle
  engine/scripts, engine/frontend/dist   copies of the development engine
  app-folders.json          the folders the application creates (a copy)
  bin/, llama/              empty folders with a README.txt
Files are rewritten only when their content changed, and copies whose source
is gone are removed, so repeated runs are cheap and leave the tree in step.
"""

import argparse
import filecmp
import os
import shutil
import sys

CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
READMES = {
    "bin": "Tools in this folder come first on the engine's search path.\n"
           "The development bundle ships none.\n",
    "llama": "The engine receives this folder's path as PNK_LLAMA_DIR.\n"
             "The development bundle ships nothing here.\n",
}


def ensure_link(link, target):
    if os.path.islink(link) and os.readlink(link) == target:
        return
    if os.path.lexists(link):
        if os.path.isdir(link) and not os.path.islink(link):
            shutil.rmtree(link)
        else:
            os.unlink(link)
    os.symlink(target, link)


def copy_if_changed(source, destination):
    if os.path.isfile(destination) and not os.path.islink(destination) \
            and filecmp.cmp(source, destination, shallow=False):
        return
    temporary = destination + ".tmp"
    shutil.copyfile(source, temporary)
    shutil.copymode(source, temporary)
    os.replace(temporary, destination)


def write_if_changed(path, text):
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as handle:
            if handle.read() == text:
                return
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def mirror(source, destination, suffixes):
    """Copies the regular files of source whose names end with suffixes."""
    os.makedirs(destination, exist_ok=True)
    wanted = set()
    for name in os.listdir(source):
        path = os.path.join(source, name)
        if name.startswith(".") or not os.path.isfile(path):
            continue
        if suffixes and not name.endswith(suffixes):
            continue
        wanted.add(name)
        copy_if_changed(path, os.path.join(destination, name))
    for name in os.listdir(destination):
        path = os.path.join(destination, name)
        if name not in wanted:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


def assemble_python(resources, interpreter):
    home = os.path.join(resources, "python")
    version = "python3.11"
    os.makedirs(os.path.join(home, "bin"), exist_ok=True)
    ensure_link(os.path.join(home, "bin", version), interpreter)

    system_library = os.path.join("/usr/lib", version)
    library = os.path.join(home, "lib", version)
    os.makedirs(library, exist_ok=True)
    for name in os.listdir(system_library):
        if name == "site-packages":
            continue
        ensure_link(os.path.join(library, name),
                    os.path.join(system_library, name))
    certifi = os.path.join(library, "site-packages", "certifi")
    os.makedirs(certifi, exist_ok=True)
    ensure_link(os.path.join(certifi, "cacert.pem"), CERTIFICATES)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--plist", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--app-folders", required=True)
    arguments = parser.parse_args()

    contents = os.path.join(arguments.bundle, "Contents")
    resources = os.path.join(contents, "Resources")
    os.makedirs(os.path.join(contents, "MacOS"), exist_ok=True)
    os.makedirs(resources, exist_ok=True)
    copy_if_changed(arguments.plist, os.path.join(contents, "Info.plist"))
    copy_if_changed(arguments.app_folders,
                    os.path.join(resources, "app-folders.json"))

    assemble_python(resources, arguments.python)
    mirror(os.path.join(arguments.engine, "scripts"),
           os.path.join(resources, "engine", "scripts"), (".py",))
    mirror(os.path.join(arguments.engine, "frontend", "dist"),
           os.path.join(resources, "engine", "frontend", "dist"), ())
    for folder, text in READMES.items():
        os.makedirs(os.path.join(resources, folder), exist_ok=True)
        write_if_changed(os.path.join(resources, folder, "README.txt"), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
