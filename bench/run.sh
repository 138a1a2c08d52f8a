#!/bin/bash
# Measures fixtarnel against the reference walker (the floor: the least
# work a one-at-a-time scan can do) on generated trees: on a warm cache,
# files per second, system calls per file and peak memory, with one worker
# (--jobs=1) and with the default number; then on a cold cache, the floor,
# the in-flight limit (the same per-file work over the file list known in
# advance, 64 threads) and fixtarnel side by side. See bench/README.md.
#
#   bench/run.sh [FILES...]        default: 20000 100000 300000
#
# Environment: ROUNDS (timed runs of each program per tree, default 5),
# COLD_FILES (the cold tree's size, default 100000; 0 skips the cold runs),
# COLD_ROUNDS (default 3), JOBS_SWEEP (e.g. "1 4 8 16 32 64": also time
# each number of jobs, cold and warm, to choose the default), BENCH_TMP
# (where the trees go, default $TMPDIR or /tmp).
# Programs run alternately, in pairs; the time shown is the median of the
# rounds. The carriers are written again before every run, since each run
# deletes them. Cold runs need root, to drop the page cache before each.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then sizes=("$@"); else sizes=(20000 100000 300000); fi
rounds=${ROUNDS:-5}
build=build/native

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target fixtarnel make_tree reference_walk inflight_limit >/dev/null
fixtarnel=$PWD/$build/fixtarnel
make_tree=$PWD/$build/bench/make_tree
reference=$PWD/$build/bench/reference_walk
inflight_limit=$PWD/$build/bench/inflight_limit
for tool in strace /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (tools/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/fixtarnel-bench.XXXXXX")
case "$PWD$work" in *[[:space:]]*) echo "bench: run it from a path without spaces" >&2; exit 2 ;; esac
trap 'rm -rf "$work"' EXIT

. bench/timing.sh

# How each program is run over a tree (the paths hold no spaces). The
# in-flight limit reads the tree's file list, made beforehand.
command_of() {  # program, tree
    case $1 in
    reference) echo "$reference $2" ;;
    limit) echo "$inflight_limit $work/list 64" ;;
    jobs=*) echo "$fixtarnel --silent --$1 $2" ;;
    *) echo "$fixtarnel --silent $2" ;;
    esac
}
programs=(reference jobs=1 fixtarnel)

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
    for program in "${programs[@]}"; do times[$program]=; peaks[$program]=0; done
    for round in $(seq 0 "$rounds"); do  # round 0 warms the cache
        for program in "${programs[@]}"; do
            "$make_tree" "$tree" "$files" --carriers-only
            ms=$(timed_run $(command_of "$program" "$tree"))
            [ "$round" -eq 0 ] && continue
            times[$program]+="$ms "
            peak=$(tail -n 1 "$work/peak")
            [ "$peak" -gt "${peaks[$program]}" ] && peaks[$program]=$peak
        done
    done

    for program in "${programs[@]}"; do
        "$make_tree" "$tree" "$files" --carriers-only
        calls=$(syscalls $(command_of "$program" "$tree"))
        ms=$(tr ' ' '\n' <<<"${times[$program]}" | grep . | median)
        medians[$program]=$ms
        printf '%-10s %-10s %10s %12s %14s %12s\n' "$files" "$program" "$ms" \
            "$(( files * 1000 / (ms > 0 ? ms : 1) ))" \
            "$(awk -v c="$calls" -v f="$files" 'BEGIN { printf "%.3f", c / f }')" "${peaks[$program]}"
    done
    awk -v f="${medians[fixtarnel]}" -v o="${medians[jobs=1]}" -v r="${medians[reference]}" \
        'BEGIN { printf "%-10s warm, to the floor: fixtarnel %.3f, --jobs=1 %.3f\n", "", f / r, o / r }'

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

# --- Cold cache ---------------------------------------------------------
# Each run starts with the page cache dropped, as on a file server whose
# tree has not been read for a while. Each round runs every program once,
# back to back, so that each ratio compares runs under the same load.
cold_files=${COLD_FILES:-100000}
cold_rounds=${COLD_ROUNDS:-3}
[ "$cold_files" -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ] || [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "cold cache: skipped (only root can drop the page cache before each run)"
    exit 0
fi
cold_run() {  # program: milliseconds of one run after dropping the cache
    "$make_tree" "$tree" "$cold_files" --carriers-only
    sync
    echo 3 >/proc/sys/vm/drop_caches
    timed_run $(command_of "$1" "$tree")
}
ratio_median() { awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }

tree=$work/tree
"$make_tree" "$tree" "$cold_files" >&2
find "$tree" -type f -print0 >"$work/list"
cold_programs=(reference limit fixtarnel jobs=1)
for jobs in ${JOBS_SWEEP:-}; do cold_programs+=("jobs=$jobs"); done
unset cold
declare -A cold=()
for round in $(seq 1 "$cold_rounds"); do
    for program in "${cold_programs[@]}"; do cold[$program]+="$(cold_run "$program") "; done
done
echo
echo "cold cache, $cold_files files, $cold_rounds rounds (each run after dropping the page cache)"
printf '%-16s %10s %14s\n' program "wall ms" "to the floor"
for program in "${cold_programs[@]}"; do
    ms=$(tr ' ' '\n' <<<"${cold[$program]}" | grep . | median)
    to_floor=$(paste <(tr ' ' '\n' <<<"${cold[$program]}" | grep .) <(tr ' ' '\n' <<<"${cold[reference]}" | grep .) | ratio_median)
    label=$program
    case $program in reference) label=floor ;; limit) label="in-flight limit" ;; fixtarnel) label="fixtarnel" ;; esac
    printf '%-16s %10s %14s\n' "$label" "$ms" "$to_floor"
done
to_limit=$(paste <(tr ' ' '\n' <<<"${cold[fixtarnel]}" | grep .) <(tr ' ' '\n' <<<"${cold[limit]}" | grep .) | ratio_median)
echo "fixtarnel / in-flight limit: $to_limit (ratios are medians of the rounds' pairs)"

# The same numbers of jobs on a warm cache, to weigh a default.
if [ -n "${JOBS_SWEEP:-}" ]; then
    echo
    echo "warm cache, $cold_files files, $rounds rounds"
    printf '%-16s %10s %14s\n' program "wall ms" "to the floor"
    unset warm
    declare -A warm=()
    sweep=(reference)
    for jobs in $JOBS_SWEEP; do sweep+=("jobs=$jobs"); done
    for round in $(seq 0 "$rounds"); do
        for program in "${sweep[@]}"; do
            "$make_tree" "$tree" "$cold_files" --carriers-only
            ms=$(timed_run $(command_of "$program" "$tree"))
            [ "$round" -gt 0 ] && warm[$program]+="$ms "
        done
    done
    for program in "${sweep[@]}"; do
        ms=$(tr ' ' '\n' <<<"${warm[$program]}" | grep . | median)
        to_floor=$(paste <(tr ' ' '\n' <<<"${warm[$program]}" | grep .) <(tr ' ' '\n' <<<"${warm[reference]}" | grep .) | ratio_median)
        printf '%-16s %10s %14s\n' "$program" "$ms" "$to_floor"
    done
fi
