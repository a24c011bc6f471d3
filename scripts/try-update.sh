#!/usr/bin/env bash
# Builds the development bundle, then offers it a signed newer build from a loopback HTTPS server
# and starts a configured copy of it (see devtools/try_update.py). Extra arguments go to that script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
# Only the application and its bundle: the tests are built by scripts/test.sh.
cmake --build --preset default --target zorvanti_bundle
exec /usr/bin/python3 -B devtools/try_update.py --build build "$@"
