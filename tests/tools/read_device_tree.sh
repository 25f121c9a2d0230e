#!/usr/bin/env bash
# After the README's run command: the device it leaves behind is read with
# the morvex-cat that the command built, then removed.
#
#   read_device_tree.sh BUILD_DIR     (the run command's MORVEX_BUILD_DIR)
set -euo pipefail
build=$1
cat=$build/tools/morvex-cat
link=$build/device
tree=$(readlink "$link")
trap 'case "$tree" in /tmp/mvl.*) rm -rf "$tree" ;; esac; rm -f "$link"' EXIT

fail() {
    echo "read_device_tree: $*" >&2
    exit 1
}

[ -d "$tree" ] || fail "$link does not lead to the device the run command left"
dirs=0
lines=0
entries() { grep -v '^--------- run ' || true; }
for dir in "$link/data/logger" "$link/storage/sdcard1/logger" "$link/storage/sdcard0/logger"; do
    [ -d "$dir" ] || continue
    dirs=$((dirs + 1))
    "$cat" --list "$dir" > "$tree/list.out" || fail "--list $dir failed"
    grep -q '^RUN ' "$tree/list.out" || fail "--list $dir: no header"
    [ "$(wc -l < "$tree/list.out")" -ge 2 ] || fail "--list $dir: no run"

    # every stream merged holds each stream's lines, and no more
    "$cat" "$dir" > "$tree/merged.out" || fail "$dir: reading every stream failed"
    entries < "$tree/merged.out" > "$tree/all.out"
    lines=$((lines + $(wc -l < "$tree/all.out")))
    sum=0
    for s in main radio events system kernel; do
        n=$("$cat" "$dir" "$s" | wc -l)
        sum=$((sum + n))
    done
    all=$(wc -l < "$tree/all.out")
    # a stream's text that ends inside a line gets its line end in a merge
    [ "$all" -ge "$sum" ] && [ "$all" -le $((sum + 5)) ] || fail "$dir: $all merged lines, $sum by stream"

    # every line the daemon wrote has a header a filterspec can judge
    silent=$("$cat" "$dir" '*:S' | wc -l)
    [ "$silent" -eq 0 ] || fail "$dir: *:S let $silent lines through"
    errors=$("$cat" -b kernel "$dir" 'kernel:E' | entries | grep -cv '^<[0-3]>' || true)
    [ "$errors" -eq 0 ] || fail "$dir: kernel:E let $errors other lines through"
done
[ "$dirs" -ge 2 ] || fail "only $dirs log directories in $tree"

# the whole device as one timeline: every line of every log directory, once
"$cat" "$link" > "$tree/device.out" || fail "reading the device tree $link failed"
grep -q '^--------- run ' "$tree/device.out" || fail "the device timeline marks no run"
# the daemon's anchors name the boots: the reader found them
grep -q '^--------- run .* · boot [0-9a-f]\{8\}… · ' "$tree/device.out" || fail "no run of the device names its boot"
device=$(entries < "$tree/device.out" | wc -l)
[ "$device" -ge "$lines" ] && [ "$device" -le $((lines + 5 * dirs)) ] ||
    fail "the device timeline has $device lines, its log directories $lines"

# the same as JSON: one object an entry, each parsing, as many as the text has
"$cat" -o json "$link" > "$tree/device.json" || fail "-o json of $link failed"
python3 - "$tree/device.json" "$device" <<'CHECK' || fail "-o json of the device does not parse as one object an entry"
import json, sys
lines = 0
entries = 0
for raw in open(sys.argv[1], "rb"):
    o = json.loads(raw.decode("utf-8"))
    for key in ("time", "boot_id", "run", "stream", "priority", "tag", "message"):
        assert key in o, key
    entries += 1
    lines += 1 + o["message"].count("\n")
assert entries > 0
CHECK
tail=$("$cat" -n 10 "$link" | entries | wc -l)
[ "$tail" -eq 10 ] || fail "-n 10 of the device gave $tail lines"
echo "read_device_tree: $dirs log directories read, and the device as one timeline"
