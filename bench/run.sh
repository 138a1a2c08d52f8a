#!/bin/bash
# Measures fixtarnel against the reference walker on generated trees and
# prints files per second, system calls per file and peak memory.
#
#   bench/run.sh [FILES...]        default: 20000 100000 300000
#
# Environment: ROUNDS (timed runs of each program per tree, default 5),
# BENCH_TMP (where the trees go, default $TMPDIR or /tmp).
# Both programs run alternately on a warm cache; the time shown is the
# median of the rounds. The carriers are written again before every run,
# since each run deletes them.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then sizes=("$@"); else sizes=(20000 100000 300000); fi
rounds=${ROUNDS:-5}
build=build/native

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target fixtarnel make_tree reference_walk >/dev/null
fixtarnel=$PWD/$build/fixtarnel
make_tree=$PWD/$build/bench/make_tree
reference=$PWD/$build/bench/reference_walk
for tool in strace /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (tools/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/fixtarnel-bench.XXXXXX")
case "$PWD$work" in *[[:space:]]*) echo "bench: run it from a path without spaces" >&2; exit 2 ;; esac
trap 'rm -rf "$work"' EXIT

. bench/timing.sh

# How each program is run over a tree (the paths hold no spaces).
command_of() {
    if [ "$1" = reference ]; then echo "$reference"; else echo "$fixtarnel --silent"; fi
}

# Total system calls of one run, children included.
syscalls() {
    strace -c -f -o "$work/strace" "$@" >/dev/null || [ $? -eq 1 ]
    awk '$NF == "total" { print $4 }' "$work/strace"
}

printf '%-10s %-10s %10s %12s %14s %12s\n' files program "wall ms" files/s syscalls/file "peak KiB"
for files in "${sizes[@]}"; do
    need_kib=$(( files * 6 + 102400 ))
    avail_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
    if [ "$avail_kib" -lt "$need_kib" ]; then
        echo "bench: $files files need about $((need_kib / 1024)) MiB free in $work" >&2
        exit 2
    fi
    tree=$work/tree
    "$make_tree" "$tree" "$files" >&2

    unset times peaks medians
    declare -A times=() peaks=() medians=()
    for program in reference fixtarnel; do times[$program]=; peaks[$program]=0; done
    for round in $(seq 0 "$rounds"); do  # round 0 warms the cache
        for program in reference fixtarnel; do
            "$make_tree" "$tree" "$files" --carriers-only
            ms=$(timed_run $(command_of "$program") "$tree")
            [ "$round" -eq 0 ] && continue
            times[$program]+="$ms "
            peak=$(tail -n 1 "$work/peak")
            [ "$peak" -gt "${peaks[$program]}" ] && peaks[$program]=$peak
        done
    done

    for program in reference fixtarnel; do
        "$make_tree" "$tree" "$files" --carriers-only
        calls=$(syscalls $(command_of "$program") "$tree")
        ms=$(tr ' ' '\n' <<<"${times[$program]}" | grep . | median)
        medians[$program]=$ms
        printf '%-10s %-10s %10s %12s %14s %12s\n' "$files" "$program" "$ms" \
            "$(( files * 1000 / (ms > 0 ? ms : 1) ))" \
            "$(awk -v c="$calls" -v f="$files" 'BEGIN { printf "%.3f", c / f }')" "${peaks[$program]}"
    done
    awk -v f="${medians[fixtarnel]}" -v r="${medians[reference]}" \
        'BEGIN { printf "%-10s fixtarnel / reference wall time: %.3f\n", "", (r > 0 ? f / r : 0) }'

    # The terminal face on a pseudo-terminal (script(1)), drawing its status
    # line, and again with standard error away from the terminal, which
    # turns the status line off: the difference is what the line costs.
    unset terminal
    declare -A terminal=()
    for round in $(seq 0 "$rounds"); do
        for variant in status plain; do
            redirect=
            [ "$variant" = plain ] && redirect="2>/dev/null"
            "$make_tree" "$tree" "$files" --carriers-only
            ms=$(timed_run script -qec "$fixtarnel $tree $redirect" /dev/null)
            [ "$round" -gt 0 ] && terminal[$variant]+="$ms "
        done
    done
    status_ms=$(tr ' ' '\n' <<<"${terminal[status]}" | grep . | median)
    plain_ms=$(tr ' ' '\n' <<<"${terminal[plain]}" | grep . | median)
    awk -v s="$status_ms" -v p="$plain_ms" \
        'BEGIN { printf "%-10s terminal face: %d ms with the status line, %d ms without (%+.1f%%)\n", "", s, p, (p > 0 ? (s - p) * 100 / p : 0) }'
    rm -rf "$tree"
done
