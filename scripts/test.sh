#!/usr/bin/env bash
# Builds everything and runs every test: the regular build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a short bounded time,
# and the formatting check. Tests that need a display run under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# Window tests run on a virtual display with a session bus of their own: WebKit's sandbox needs a
# bus address it can hand to its D-Bus proxy, which X11 autolaunching cannot give.
xvfb=(xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session --)

echo "== formatting"
files=$(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^devtools/' || true)
if [ -n "$files" ]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
fi

echo "== build and test"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
"${xvfb[@]}" ctest --preset default -j 8

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
"${xvfb[@]}" ctest --preset asan-ubsan -j 8

if [ -x fuzz/run-all.sh ] || [ -f fuzz/run-all.sh ]; then
  echo "== fuzz targets"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash fuzz/run-all.sh build-fuzz
fi
