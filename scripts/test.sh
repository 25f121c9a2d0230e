#!/usr/bin/env bash
# Every test, three times: natively with AddressSanitizer and
# UndefinedBehaviorSanitizer, and cross-built for 32-bit ARM
# (arm-linux-gnueabihf) and for 64-bit ARM (aarch64-linux-gnu), each under
# user-mode qemu.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== native build with ASan and UBSan =="
cmake -S . -B build-asan -DMORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== 32-bit ARM build under qemu =="
cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-arm -j "$jobs"
ctest --test-dir build-arm --output-on-failure -j "$jobs" --timeout 900

echo "== 64-bit ARM build under qemu =="
cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-arm64 -j "$jobs"
ctest --test-dir build-arm64 --output-on-failure -j "$jobs" --timeout 900
