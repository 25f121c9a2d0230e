#!/usr/bin/env bash
# The main job: one simulated device life around the real daemon, read back
# and checked for loss.
#
#   bash scripts/run-device.sh [--seconds N] [more morvex-device-life options]
#
# Installs what is missing (native packages only), builds build/ (Release;
# MORVEX_BUILD_DIR names another directory) and runs
# build/sim/morvex-device-life against build/morvex. The length of the life:
# --seconds N, or MORVEX_RUN_SECONDS, else 30 seconds. The exit status is the
# program's: 0 when every line the daemon was handed is stored once and in
# order.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --native-only

build=${MORVEX_BUILD_DIR:-build}
mkdir -p "$build"
log=$build/run-device-build.log
echo "== building $build/ (Release; output in $log) =="
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j "$(nproc)" --target morvex morvex-sim morvex-cat morvex-device-life; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "run-device: the build failed (whole output in $log)" >&2
    exit 1
fi

echo "== a device life around $build/morvex =="
exec "$build/sim/morvex-device-life" --daemon "$build/morvex" --cat "$build/tools/morvex-cat" "$@"
