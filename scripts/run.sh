#!/usr/bin/env bash
# Builds the development bundle and starts the application with the development engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
# Only the application and its bundle: the tests are built by scripts/test.sh.
cmake --build --preset default --target zorvanti_bundle
app="build/Zorvanti Local.app/Contents/MacOS/zorvanti"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting under Xvfb on the first free display."
  exec xvfb-run -a -s "-screen 0 1600x1200x24" "$app" "$@"
fi
exec "$app" "$@"
