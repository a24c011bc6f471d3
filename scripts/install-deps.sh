#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-4-dev libepoxy-dev libwebkitgtk-6.0-dev libsoup-3.0-dev
  nlohmann-json3-dev libicu-dev libssl-dev libplist-dev libarchive-dev
  libjson-glib-dev libx11-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev clang-format
  python3 python3.11 openssl python3-cryptography zstd libglib2.0-bin
  xvfb xauth xdotool x11-utils imagemagick dbus-daemon dbus-x11 fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
