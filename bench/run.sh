#!/bin/bash
# Measures fixtarnel against the reference walker on generated trees: the
# open-and-read floor (the least work a one-at-a-time scan that opens every
# file can do) and the size-first floor (the same, opening only files of a
# carrier's size). On a warm cache, files per second, system calls per file
# and peak memory, with one worker (--jobs=1) and with the default number;
# then on a cold cache, both floors, both in-flight limits (the same
# per-file work over the file list known in advance, 64 threads) and
# fixtarnel side by side. See bench/README.md.
#
#   bench/run.sh [FILES...]        default: 20000 100000 300000
#
# Environment: ROUNDS (timed runs of each program per tree, default 5),
# COLD_FILES (the cold trees' sizes, default 100000; 0 skips the cold
# runs), COLD_ROUNDS (default 3), JOBS_SWEEP (e.g. "1 4 8 16 32 64": also
# time each number of jobs, cold and warm, to choose the default),
# BENCH_TMP (where the trees go, default $TMPDIR or /tmp).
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
    size-first) echo "$reference --size-first $2" ;;
    limit) echo "$inflight_limit $work/list 64" ;;
    size-limit) echo "$inflight_limit --size-first $work/list 64" ;;
    jobs=*) echo "$fixtarnel --silent --$1 $2" ;;
    *) echo "$fixtarnel --silent $2" ;;
    esac
}
programs=(reference size-first jobs=1 fixtarnel)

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
    awk -v f="${medians[fixtarnel]}" -v o="${medians[jobs=1]}" -v r="${medians[reference]}" -v s="${medians[size-first]}" \
        'BEGIN { printf "%-10s warm, to the open-and-read floor: fixtarnel %.3f, --jobs=1 %.3f, size-first floor %.3f\n", "", f / r, o / r, s / r }'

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
cold_sizes=(${COLD_FILES:-100000})
cold_rounds=${COLD_ROUNDS:-3}
[ "${cold_sizes[0]}" -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ] || [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "cold cache: skipped (only root can drop the page cache before each run)"
    exit 0
fi
cold_run() {  # program, files: milliseconds of one run after dropping the cache
    "$make_tree" "$tree" "$2" --carriers-only
    sync
    echo 3 >/proc/sys/vm/drop_caches
    timed_run $(command_of "$1" "$tree")
}
# The median of the ratios of two programs' runs, paired round by round.
ratio_median() {  # times of one, times of the other
    paste <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) |
        awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}
label_of() {
    case $1 in
    reference) echo "floor" ;;
    size-first) echo "size-first floor" ;;
    limit) echo "in-flight limit" ;;
    size-limit) echo "size-first limit" ;;
    *) echo "$1" ;;
    esac
}
# One table: each program's median time, and its ratios to the floor and
# to the size-first in-flight limit.
print_table() {  # the associative array's name, programs...
    local -n runs=$1
    shift
    printf '%-18s %10s %14s %18s\n' program "wall ms" "to the floor" "to size-first lim."
    for program in "$@"; do
        printf '%-18s %10s %14s %18s\n' "$(label_of "$program")" \
            "$(tr ' ' '\n' <<<"${runs[$program]}" | grep . | median)" \
            "$(ratio_median "${runs[$program]}" "${runs[reference]}")" \
            "$( [ -n "${runs[size-limit]:-}" ] && ratio_median "${runs[$program]}" "${runs[size-limit]}" || echo -)"
    done
}

tree=$work/tree
for cold_files in "${cold_sizes[@]}"; do
    "$make_tree" "$tree" "$cold_files" >&2
    find "$tree" -type f -print0 >"$work/list"
    cold_programs=(reference size-first limit size-limit fixtarnel jobs=1)
    for jobs in ${JOBS_SWEEP:-}; do
        [[ " ${cold_programs[*]} " == *" jobs=$jobs "* ]] || cold_programs+=("jobs=$jobs")
    done
    unset cold
    declare -A cold=()
    for round in $(seq 1 "$cold_rounds"); do
        for program in "${cold_programs[@]}"; do cold[$program]+="$(cold_run "$program" "$cold_files") "; done
    done
    echo
    echo "cold cache, $cold_files files, $cold_rounds rounds (each run after dropping the page cache;"
    echo "ratios are medians of the rounds' pairs)"
    print_table cold "${cold_programs[@]}"
    for program in "${cold_programs[@]}"; do echo "  $(label_of "$program"): ${cold[$program]}"; done

    # The same numbers of jobs on a warm cache, to weigh a default.
    if [ -n "${JOBS_SWEEP:-}" ]; then
        echo
        echo "warm cache, $cold_files files, $rounds rounds"
        unset warm
        declare -A warm=()
        sweep=(reference size-first)
        for jobs in $JOBS_SWEEP; do sweep+=("jobs=$jobs"); done
        for round in $(seq 0 "$rounds"); do
            for program in "${sweep[@]}"; do
                "$make_tree" "$tree" "$cold_files" --carriers-only
                ms=$(timed_run $(command_of "$program" "$tree"))
                [ "$round" -gt 0 ] && warm[$program]+="$ms "
            done
        done
        print_table warm "${sweep[@]}"
        for program in "${sweep[@]}"; do echo "  $(label_of "$program"): ${warm[$program]}"; done
    fi
    rm -rf "$tree"
done
