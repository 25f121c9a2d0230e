#!/usr/bin/env bash
# Installs what the build and the tests need beyond a fresh Debian machine:
# the compiler and CMake, GoogleTest, Google Benchmark, zlib, libdeflate (the
# compression child's codec), gzip, the zone files that the time-zone tests
# build their bundles from (tzdata), FUSE 3 (the failing-card tests mount a
# file system of their own), e2fsprogs (the tests of a card filled into its
# reserved blocks make an ext4 image), PCRE2 (the reader's --grep), Python 3
# (the reader's tests parse its JSON with it), and for
# the 32-bit and 64-bit ARM runs the cross compilers, each target's zlib,
# libdeflate and PCRE2, and user-mode qemu. The file system of the
# failing-card tests always runs on this machine, so neither ARM target
# needs a libfuse3 of its own.
# Packages already present are left alone; nothing is installed twice.
set -euo pipefail

native_packages=(cmake g++ make googletest libgtest-dev libbenchmark-dev zlib1g-dev libdeflate-dev gzip tzdata pkg-config fuse3 libfuse3-dev e2fsprogs libpcre2-dev python3)
arm_packages=(g++-arm-linux-gnueabihf qemu-user zlib1g-dev:armhf libdeflate-dev:armhf libpcre2-dev:armhf)
arm64_packages=(g++-aarch64-linux-gnu zlib1g-dev:arm64 libdeflate-dev:arm64 libpcre2-dev:arm64)

want_arm=1
[ "${1:-}" = "--native-only" ] && want_arm=0

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
    done
}

packages=("${native_packages[@]}")
if [ "$want_arm" -eq 1 ]; then
    for arch in armhf arm64; do
        if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            as_root dpkg --add-architecture "$arch"
            need_update=1
        fi
    done
    packages+=("${arm_packages[@]}" "${arm64_packages[@]}")
fi

mapfile -t todo < <(missing "${packages[@]}")
if [ "${#todo[@]}" -eq 0 ] && [ -z "${need_update:-}" ]; then
    exit 0
fi
echo "install-deps: installing ${todo[*]:-(package lists only)}"
as_root apt-get update -qq
if [ "${#todo[@]}" -gt 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${todo[@]}"
fi
