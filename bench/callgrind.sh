#!/usr/bin/env bash
# Instructions per output line of the daemon and of the floor reader, counted
# by callgrind: a deterministic figure, unlike the times of throughput.cpp.
#
#   bash bench/callgrind.sh [--build DIR] [--daemon PATH] [--profile] [--keep]
#   bash bench/callgrind.sh --aarch64 DIR [--build DIR] [--keep]
#   bash bench/callgrind.sh --arm DIR [--build DIR] [--keep]
#
# Each case is run with N and 2N entries and the per-line figure is the
# difference of the two totals divided by the N entries' lines, so start-up
# (the dynamic loader, configuration, opening the log set) and the end fall
# out. The cases, on main or events:
#   short   one-line threadtime entries of about 110 bytes
#   stack   a 40-line stack trace in one entry (figure per output line)
#   event   a binary event, a list of two ints and two strings
# --daemon counts another daemon binary than the build's own (an older
# build, for a before and after). --profile adds the daemon's functions
# that the N more entries cost, per line. --keep leaves the callgrind files
# in the temporary directory.
#
# --aarch64 counts the daemon and the floor reader of an aarch64 build
# instead (DIR configured with cmake/aarch64-linux-gnu.cmake), run under
# qemu-aarch64 with the instruction-counting plugin of
# bench/qemu_insn_count.c: valgrind runs no ARM code on this host. The
# feeder stays native; the floor is the feeder itself cross-built. Without
# callgrind there is no --profile. --arm does the same for a 32-bit ARM
# build (cmake/arm-linux-gnueabihf.cmake) under qemu-arm.
#
# The build is a Release build (configured when DIR has none yet). Run as
# root the daemon drops to the log user as on a device.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
daemon=
profile=0
keep=0
cross=
arch=
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --daemon) daemon=$(realpath "$2"); shift 2 ;;
    --profile) profile=1; shift ;;
    --keep) keep=1; shift ;;
    --aarch64) cross=$(realpath "$2"); arch=aarch64; shift 2 ;;
    --arm) cross=$(realpath "$2"); arch=arm; shift 2 ;;
    *) echo "usage: bash bench/callgrind.sh [--build DIR] [--daemon PATH] [--profile] [--keep]" >&2
       echo "       bash bench/callgrind.sh --aarch64|--arm DIR [--build DIR] [--keep]" >&2
       exit 2 ;;
    esac
done

if [ -n "$cross" ]; then
    triple=aarch64-linux-gnu
    [ "$arch" = aarch64 ] || triple=arm-linux-gnueabihf
    [ "$profile" -eq 0 ] && [ -z "$daemon" ] ||
        { echo "callgrind.sh: --$arch takes neither --profile nor --daemon" >&2; exit 2; }
    grep -q "^CMAKE_TOOLCHAIN_FILE:.*$triple\.cmake\$" "$cross/CMakeCache.txt" 2>/dev/null ||
        { echo "callgrind.sh: $cross is not an $arch build" >&2; exit 1; }
    command -v "qemu-$arch" >/dev/null || { echo "callgrind.sh: needs qemu-$arch (apt-get install qemu-user)" >&2; exit 1; }
else
    command -v valgrind >/dev/null || { echo "callgrind.sh: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVEX_TESTS=OFF >/dev/null
fi
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
    echo "callgrind.sh: warning: $build is not a Release build" >&2
cmake --build "$build" -j 6 --target morvex morvex-bench-feed >/dev/null
[ -n "$daemon" ] || daemon=$(realpath "$build/morvex")
feed=$(realpath "$build/bench/morvex-bench-feed")

work=$(mktemp -d /tmp/mvcg.XXXXXX)
# The daemon drops to the log user: it must reach its sysroot and write its
# callgrind file at exit.
chmod 0755 "$work"
[ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT

# The counter each reader runs under, its total written to callgrind.out.
counter=(valgrind --tool=callgrind --vgdb=no)
floor=$feed
if [ -n "$cross" ]; then
    cmake --build "$cross" -j 4 --target morvex morvex_simlib >/dev/null
    daemon=$cross/morvex
    cc -std=c11 -O2 -Wall -Wextra -Werror -shared -fPIC -o "$work/qemu_insn_count.so" bench/qemu_insn_count.c
    floor=$work/morvex-bench-feed-$arch
    "$triple-g++" -std=c++17 -O2 -static -Wall -Wextra -Werror -I. \
        bench/callgrind_feed.cpp bench/floor_reader.cpp bench/proc_watch.cpp "$cross/sim/libmorvex_simlib.a" \
        -pthread -o "$floor"
    chmod 0755 "$work/qemu_insn_count.so" "$floor"
fi

# count READER CASE N: runs one reader on N entries and prints its total.
count() {
    local reader=$1 kind=$2 n=$3
    local dir=$work/$reader-$kind-$n
    mkdir -m 0755 "$dir"
    # Created here, open to all: callgrind makes it as root at start and
    # opens it again at exit, by then as the log user.
    touch "$dir/callgrind.out"
    chmod 0666 "$dir/callgrind.out"
    local -a program
    if [ "$reader" = daemon ]; then
        local streams=m
        [ "$kind" = event ] && streams=e
        program=("$daemon" -c "$streams")
    else
        mkdir -m 0777 "$dir/out"
        program=("$floor" --floor-reader "$dir/sysroot" "$dir/out")
    fi
    local -a run=("${counter[@]}" --callgrind-out-file="$dir/callgrind.out")
    [ -z "$cross" ] || run=("qemu-$arch" -plugin "$work/qemu_insn_count.so,outfile=$dir/callgrind.out")
    if ! "$feed" --case "$kind" --entries "$n" --sysroot "$dir/sysroot" --stderr "$dir/stderr" -- \
        "${run[@]}" "${program[@]}" \
        2>"$dir/feed.stderr"; then
        echo "callgrind.sh: $reader on $n $kind entries failed:" >&2
        cat "$dir/feed.stderr" "$dir/stderr" >&2
        exit 1
    fi
    sed -n 's/^totals: //p' "$dir/callgrind.out"
}

# Exclusive instructions per function, "COUNT<tab>NAME" lines, the name
# without its file, object and parameters.
functions() {
    callgrind_annotate --threshold=100 "$1" |
        sed -n 's/^ *\([0-9,][0-9,]*\) ([ 0-9.]*%)  \(.*\)$/\1\t\2/p' | grep -v 'PROGRAM TOTALS' |
        awk -F '\t' '{ n = $1; gsub(",", "", n); f = $2; sub(/ \[[^]]*\]$/, "", f); sub(/^[^:]*:/, "", f);
                       sub(/\(.*/, "", f); print n "\t" f }'
}

# The functions' growth from N to 2N entries, per line. A function may show
# up once per source file it was built from; its counts are added up.
profile_of() {
    local small=$1 large=$2 lines=$3
    { functions "$small" | sed 's/^/-/'; functions "$large"; } |
        awk -F '\t' -v lines="$lines" '
            { sum[$2] += $1 }
            END { for (f in sum) if (sum[f] / lines >= 1) printf "%10.1f  %s\n", sum[f] / lines, f }' |
        sort -rn | head -15
}

if [ -n "$cross" ]; then
    machine="$arch under $("qemu-$arch" --version | head -1), $("$triple-g++" --version | head -1)"
    echo "guest instructions per output line (qemu plugin); $machine"
else
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
    machine="$(uname -m), $(valgrind --version), $("${compiler:-c++}" --version | head -1)"
    echo "callgrind instructions (Ir) per output line; $machine"
fi
echo "daemon: $daemon"
printf '%-6s %6s %12s %10s %10s %8s %14s\n' case lines entries daemon floor ratio "daemon start"
profiles=()
for run in short:1:10000 stack:40:500 event:1:10000; do
    IFS=: read -r kind lines n <<<"$run"
    d1=$(count daemon "$kind" "$n")
    d2=$(count daemon "$kind" $((2 * n)))
    f1=$(count floor "$kind" "$n")
    f2=$(count floor "$kind" $((2 * n)))
    total_lines=$((n * lines))
    awk -v k="$kind" -v l="$lines" -v n="$n" -v d1="$d1" -v d2="$d2" -v f1="$f1" -v f2="$f2" -v t="$total_lines" '
        BEGIN {
            d = (d2 - d1) / t; f = (f2 - f1) / t
            printf "%-6s %6d %12s %10.1f %10.1f %7.1fx %14d\n", k, l, n "/" 2 * n, d, f, d / f, d1 - (d2 - d1)
        }'
    profiles+=("$kind:$work/daemon-$kind-$n/callgrind.out:$work/daemon-$kind-$((2 * n))/callgrind.out:$total_lines")
done
echo "daemon start: what the run of N entries costs beyond N times its per-entry figure (start-up and end)"

if [ "$profile" -eq 1 ]; then
    for p in "${profiles[@]}"; do
        IFS=: read -r kind small large lines <<<"$p"
        echo
        echo "daemon, $kind: exclusive Ir per line by function"
        profile_of "$small" "$large" "$lines"
    done
fi
[ "$keep" -eq 0 ] || echo "kept $work"
