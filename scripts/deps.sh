#!/usr/bin/env bash
# Installs the Debian packages that building, packaging, testing, benchmarking and fuzzing need, only when
# missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libasio-dev libsqlite3-dev libssl-dev openssl
    libjemalloc-dev  # the server's allocator
    libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
    clang libclang-rt-14-dev
    clang-16  # make lockcheck: C++20 coroutines with libstdc++ and the lock annotations
    tzdata  # zone data: tests run under Europe/Berlin and America/New_York
    dpkg-dev  # dpkg-shlibdeps: the Debian package's library dependencies
    systemd   # systemd-analyze: the package test verifies the unit (no unit is ever started)
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
