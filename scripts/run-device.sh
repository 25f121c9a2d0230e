#!/usr/bin/env bash
# The main job: one simulated device life around the real daemon, read back
# and checked for loss.
#
#   bash scripts/run-device.sh [--seconds N] [--platform logd] [more morvex-device-life options]
#
# --platform logd plays the life on today's device (the log service's
# sockets, a reboot between the boots, a daemon restart in steady traffic).
#
# Installs what is missing (native packages only), builds build/ (Release;
# MORVEX_BUILD_DIR names another directory) and runs
# build/sim/morvex-device-life against build/morvex. The length of the life:
# --seconds N, or MORVEX_RUN_SECONDS, else 30 seconds. The exit status is the
# program's: 0 when every line the daemon was handed is stored once and in
# order.
#
# The device is left behind for reading with morvex-cat: build/device links
# to it (a directory below /tmp, which the log user can pass through when the
# daemon drops privileges); the next run removes it first.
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

link=$build/device
old=$(readlink "$link" 2>/dev/null || true)
case "$old" in
    /tmp/mvl.*) rm -rf "$old" ;;
esac
rm -f "$link"
device=$(mktemp -d /tmp/mvl.XXXXXX)
chmod 755 "$device"
ln -s "$device" "$link"

echo "== a device life around $build/morvex =="
status=0
"$build/sim/morvex-device-life" --daemon "$build/morvex" --cat "$build/tools/morvex-cat" --keep "$device" "$@" ||
    status=$?
echo
echo "The device, for reading (docs/reading-logs.md): as one timeline, then each log directory:"
echo "    $build/tools/morvex-cat $link | less"
for dir in data/logger storage/sdcard1/logger storage/sdcard0/logger; do
    [ -d "$link/$dir" ] && echo "    $build/tools/morvex-cat --list $link/$dir"
done
exit "$status"
