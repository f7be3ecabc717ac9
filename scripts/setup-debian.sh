#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# does nothing when every package is present. Runs as root or through sudo,
# with no terminal.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    clang lld libclang-rt-14-dev
    libssl-dev openssl libevent-dev libjson-c-dev libedit-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 util-linux
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
