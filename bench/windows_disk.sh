#!/bin/bash
# Measures how long fixtarnel --windows-disk takes to delete the start-up
# value from a large SOFTWARE hive (real ones are 50-150 MiB), and its peak
# memory: the hive is read, backed up, written anew and flushed, then
# renamed. A dry run, which only reads the hive, is shown beside it.
#
#   bench/windows_disk.sh [MIB...]        default: 100 150
#
# Environment: ROUNDS (timed runs per size, default 5), BENCH_TMP (where
# the disk goes, default $TMPDIR or /tmp). The time shown is the median of
# the rounds, on a warm cache; each round starts from the same hive.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then sizes=("$@"); else sizes=(100 150); fi
rounds=${ROUNDS:-5}
limit_ms=3000
build=build/native

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target fixtarnel make_hive >/dev/null
fixtarnel=$PWD/$build/fixtarnel
make_hive=$PWD/$build/tools/make_hive
command -v /usr/bin/time >/dev/null || { echo "bench: /usr/bin/time is missing (tools/install-deps.sh)" >&2; exit 2; }

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/fixtarnel-bench-hive.XXXXXX")
trap 'rm -rf "$work"' EXIT
disk=$work/disk
config=$disk/Windows/System32/config
mkdir -p "$config"

. bench/timing.sh

printf '%-9s %-10s %10s %12s\n' "hive MiB" run "wall ms" "peak KiB"
for mib in "${sizes[@]}"; do
    "$make_hive" "$work/template" "--filler-mib=$mib"
    actual=$(( $(stat -c %s "$work/template") / 1048576 ))
    for run in delete dry-run; do
        times=() peak=0
        for round in $(seq 0 "$rounds"); do  # round 0 warms the cache
            rm -f "$config"/*
            cp "$work/template" "$config/SOFTWARE"
            options=(--silent "--windows-disk=$disk" "$config")
            [ "$run" = dry-run ] && options+=(-n)
            ms=$(timed_run "$fixtarnel" "${options[@]}")
            [ "$round" -eq 0 ] && continue
            times+=("$ms")
            [ "$(tail -n 1 "$work/peak")" -gt "$peak" ] && peak=$(tail -n 1 "$work/peak")
        done
        if [ "$run" = delete ] && [ ! -e "$config/SOFTWARE.fixtarnel-backup" ]; then
            echo "bench: the value was not deleted" >&2
            exit 1
        fi
        ms=$(printf '%s\n' "${times[@]}" | median)
        printf '%-9s %-10s %10s %12s\n' "$actual" "$run" "$ms" "$peak"
        if [ "$run" = delete ] && [ "$ms" -ge "$limit_ms" ]; then
            echo "bench: over the ${limit_ms} ms allowed for a hive" >&2
        fi
    done
done
