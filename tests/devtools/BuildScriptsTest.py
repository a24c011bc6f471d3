"""Tests of the developer's build commands: what scripts/run.sh and scripts/try-update.sh build, and
the presets' names."""

import json
import os
import re
import shlex
import subprocess
import unittest

SOURCE = os.environ.get("ZV_SOURCE_DIR", "")
BUILD = os.environ.get("ZV_BINARY_DIR", "")
NINJA = os.environ.get("ZV_NINJA", "ninja")


def build_targets(name):
    """The targets of the `cmake --build` command in scripts/<name> (empty: all)."""
    with open(os.path.join(SOURCE, "scripts", name), encoding="utf-8") as script:
        for line in script:
            words = shlex.split(line, comments=True)
            if words[:2] != ["cmake", "--build"]:
                continue
            targets = []
            for index, word in enumerate(words):
                if word in ("--target", "-t"):
                    targets += [w for w in words[index + 1:] if not w.startswith("-")]
                    break
            return targets
    raise AssertionError(f"scripts/{name} has no cmake --build command")


class RunScriptTest(unittest.TestCase):
    def test_first_run_builds_the_bundle_and_no_test_or_benchmark(self):
        self.longMessage = False
        for name in ("run.sh", "try-update.sh"):
            with self.subTest(script=name):
                targets = build_targets(name)
                self.assertTrue(targets, f"scripts/{name} builds every target")
                result = subprocess.run([NINJA, "-C", BUILD, "-t", "commands", *targets],
                                        capture_output=True, text=True, check=True)
                commands = result.stdout
                # The program, placed in the bundle, the bundle's resources and the web-process
                # extension.
                self.assertRegex(commands, r"-o\s+[\"']?[^\n\"']*Contents/MacOS/zorvanti[\"']?(\s|$)",
                                 "no program")
                self.assertIn("assemble_bundle.py", commands, "no resources")
                self.assertRegex(commands, r"libzorvanti-bridge\.so[^\n]*Contents/Frameworks/web-extensions",
                                 "no extension")
                # Nothing that only the tests or the benchmarks need.
                for line in commands.splitlines():
                    self.assertNotRegex(line, r"gtest|gmock|libbenchmark|/tests/|/bench/|/fuzz/", line[:300])


class PresetTest(unittest.TestCase):
    NAMES = {
        "Debug": "Debug build",
        "RelWithDebInfo": "Release build with debug information",
        "Release": "Release build",
    }

    def test_display_names_say_the_build_type_the_preset_builds(self):
        with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as file:
            presets = {p["name"]: p for p in json.load(file)["configurePresets"]}

        def build_type(preset):
            value = preset.get("cacheVariables", {}).get("CMAKE_BUILD_TYPE")
            if value is None and "inherits" in preset:
                value = build_type(presets[preset["inherits"]])
            return value

        checked = 0
        for name, preset in presets.items():
            display = preset.get("displayName", "")
            if not re.search(r"\bbuild\b", display):
                continue
            with self.subTest(preset=name):
                self.assertTrue(display.startswith(self.NAMES[build_type(preset)]), display)
                checked += 1
        self.assertGreater(checked, 0)


if __name__ == "__main__":
    unittest.main()
