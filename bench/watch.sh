#!/bin/bash
# Measures the guard (fixtarnel --watch), as root:
#   - latency: from a carrier's close to its removal, over COUNT carriers
#     written one after another by another process (median, p90, p99, max);
#   - burst: the wall time of writing FILES small files into new folders,
#     without the guard, with the guard, and with only a reader of the same
#     kernel events that judges nothing (event_sink: the kernel's own cost
#     of reporting); the writer's own processor time, which a busy machine
#     disturbs less; how long the guard took to catch up after the writer
#     finished;
#   - hostile: the same latency while a user floods the file system
#     outside the guarded folder (guard_load hostile), the guard's
#     processor time then, and how long SIGTERM takes to end it;
#   - idle: the processor time and wake-ups of a guard over 10 s without
#     events.
#
#   bench/watch.sh
#
# Environment: COUNT (carriers, default 100), FILES (default 20000), ROUNDS
# (burst rounds, default 5), IDLE_SECONDS (default 10), FIXTARNEL (the
# program measured, default this build's). By default it all
# runs on a file system of its own, mounted in a mount namespace of its own
# so that the guard's file system mark sees no one else's writes: a fresh
# ext4 in an image file under $TMPDIR (BENCH_FS=ext4, as a share would
# be), or a tmpfs (BENCH_FS=tmpfs). BENCH_TMP=FOLDER runs it in FOLDER
# instead, on that folder's file system, with everything else that writes
# to it.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-100} files=${FILES:-20000} rounds=${ROUNDS:-5} idle=${IDLE_SECONDS:-10}
build=build/native

[ "$(id -u)" -eq 0 ] || { echo "bench: the guard needs root" >&2; exit 2; }
if [ -z "${BENCH_NAMESPACE:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j 2 --target fixtarnel guard_load event_sink >/dev/null
    [ -n "${BENCH_TMP:-}" ] || exec env BENCH_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
base=${BENCH_TMP:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$base/fixtarnel-watch-bench.XXXXXX")
# What the benchmark notes down stays off the file system measured.
notes=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-watch-notes.XXXXXX")
guard= mounted= hostile=
trap '[ -n "$guard" ] && kill -KILL "$guard" 2>/dev/null; [ -n "$hostile" ] && kill -KILL "$hostile" 2>/dev/null; [ -n "$mounted" ] && umount "$work"; rm -rf "$work" "$work.img" "$notes"' EXIT
if [ -n "${BENCH_NAMESPACE:-}" ]; then
    case ${BENCH_FS:-ext4} in
        ext4)
            truncate -s 4G "$work.img"
            mkfs.ext4 -q -F "$work.img"
            mount -o loop "$work.img" "$work"
            ;;
        tmpfs) mount -t tmpfs -o size=2g tmpfs "$work" ;;
        *) echo "bench: BENCH_FS is ext4 or tmpfs" >&2; exit 2 ;;
    esac
    mounted=$work
fi
where="$(findmnt -no FSTYPE -T "$work")${mounted:+ of its own}"
fixtarnel=${FIXTARNEL:-$PWD/$build/fixtarnel}  # another build's, to compare
load=$PWD/$build/bench/guard_load
. bench/timing.sh

# start_guard FOLDER [READER]: a guard (or READER) over FOLDER, its stderr
# in $notes/guard.err.
start_guard() {
    if [ $# -gt 1 ]; then "$2" "$1" 2>"$notes/guard.err" & else "$fixtarnel" --watch --silent "$1" 2>"$notes/guard.err" & fi
    guard=$!
    until grep -q watching "$notes/guard.err"; do
        kill -0 "$guard" 2>/dev/null || { cat "$notes/guard.err" >&2; exit 1; }
        sleep 0.01
    done
}
stop_guard() {
    kill -TERM "$guard"
    wait "$guard" || [ $? -eq 143 ] || { echo "bench: the guard exited with $?" >&2; exit 1; }
    guard=
    if grep -q dropped "$notes/guard.err"; then echo "bench: the guard lost events: $(cat "$notes/guard.err")" >&2; fi
}
# The value at percentile P of numbers on standard input (nearest rank).
percentile() { sort -n | awk -v p="$1" '{ v[NR] = $1 } END { r = int((p * NR + 99) / 100); print v[r < 1 ? 1 : r] }'; }

echo "guard benchmark on $where, $(nproc) processors, kernel $(uname -r)"

# --- Latency ---
mkdir "$work/latency"
start_guard "$work/latency"
"$load" latency "$work/latency" "$count" >"$notes/latency.us"
stop_guard
# As root in the machine's own namespaces the guard names each carrier's
# writer, so every figure here is with that on.
if grep -q 'writers are not named' "$notes/guard.err"; then
    echo "writers: not named ($(sed -n 's/.*writers are not named once they have exited: //p' "$notes/guard.err"))"
else
    echo "writers: named (process events followed)"
fi
echo
echo "close to removal over $count carriers, one after another (microseconds):"
printf '%10s %10s %10s %10s %10s\n' median p90 p99 max mean
printf '%10s %10s %10s %10s %10s\n' "$(median <"$notes/latency.us")" "$(percentile 90 <"$notes/latency.us")" \
    "$(percentile 99 <"$notes/latency.us")" "$(sort -n "$notes/latency.us" | tail -n 1)" \
    "$(awk '{ s += $1 } END { printf "%d", s / NR }' "$notes/latency.us")"

# --- Under a hostile load outside ---
# A user writes, outside the guarded folder but on its file system, into
# the bottom of a chain of 2,100 nested folders (deeper than PATH_MAX),
# into new folders there, and into a flat folder, as fast as it can, while
# carriers arrive in the guarded folder; then SIGTERM, timed.
mkdir "$work/outside" "$work/hostile"
"$load" hostile "$work/outside" >"$notes/hostile.out" &
hostile=$!
until grep -q ready "$notes/hostile.out"; do
    kill -0 "$hostile" 2>/dev/null || { echo "bench: the hostile load did not start" >&2; exit 1; }
    sleep 0.05
done
start_guard "$work/hostile"
hostile_count=$((count < 50 ? count : 50))
if "$load" latency "$work/hostile" "$hostile_count" >"$notes/hostile.us"; then hostile_ok=1; else hostile_ok=; fi
ticks_guard() { awk '{ print $14 + $15 }' "/proc/$guard/stat"; }
cpu_before=$(ticks_guard)
sleep 2
cpu_after=$(ticks_guard)
start=$EPOCHREALTIME
stop_guard
end=$EPOCHREALTIME
kill "$hostile"
wait "$hostile" 2>/dev/null || true
hostile=
rm -rf "$work/outside"
echo
echo "under a hostile load outside (a 2,100-deep chain, new folders and a flat flood):"
if [ -n "$hostile_ok" ]; then
    printf '%10s %10s %10s %10s %10s\n' median p90 p99 max mean
    printf '%10s %10s %10s %10s %10s\n' "$(median <"$notes/hostile.us")" "$(percentile 90 <"$notes/hostile.us")" \
        "$(percentile 99 <"$notes/hostile.us")" "$(sort -n "$notes/hostile.us" | tail -n 1)" \
        "$(awk '{ s += $1 } END { printf "%d", s / NR }' "$notes/hostile.us")"
else
    echo "  a carrier was not removed within 5 s ($(wc -l <"$notes/hostile.us") were, of $hostile_count)"
fi
echo "  the guard's processor time under it: $((cpu_after - cpu_before)) clock ticks in 2 s ($(getconf CLK_TCK) a second)"
echo "  SIGTERM to exit: $(( (${end/./} - ${start/./}) / 1000 )) ms"

# --- Burst ---
# The rounds alternate, so that a slow spell of the machine hits both.
echo
echo "a burst of $files small files in new folders ($rounds rounds each, milliseconds):"
declare -A times=([without]= [kernel]= [guard]=) ratios=([kernel]= [guard]=) processor=([without]= [kernel]= [guard]=)
catch_up=
for round in $(seq 0 "$rounds"); do  # round 0 warms up
    for variant in without kernel guard; do
        tree=$work/burst
        mkdir "$tree"
        sync  # the last round's deletions are not this round's cost
        case $variant in
            kernel) start_guard "$tree" "$PWD/$build/bench/event_sink" ;;
            guard) start_guard "$tree" ;;
        esac
        read -r ms cpu_ms < <("$load" burst "$tree" "$files")
        if [ "$variant" = guard ]; then
            # A carrier written last is removed once the guard has caught up.
            start=$EPOCHREALTIME
            "$load" latency "$tree" 1 >/dev/null
            end=$EPOCHREALTIME
            [ "$round" -gt 0 ] && catch_up+="$(( (${end/./} - ${start/./}) / 1000 )) "
        fi
        [ "$variant" != without ] && stop_guard
        rm -rf "$tree"
        [ "$round" -eq 0 ] && continue
        times[$variant]+="$ms "
        processor[$variant]+="$cpu_ms "
        if [ "$variant" = without ]; then
            alone=$ms
        else
            ratios[$variant]+="$(awk -v a="$alone" -v b="$ms" 'BEGIN { printf "%.4f", b / a }') "
        fi
    done
done
# Each round's bursts run back to back, so a busy spell of the machine
# mostly hits all three: the median of the rounds' ratios is the steadier
# figure of the two.
for variant in without kernel guard; do
    case $variant in
        without) label="without the guard:" ;;
        kernel) label="kernel events only:" ;;
        guard) label="with the guard:" ;;
    esac
    median_ms=$(tr ' ' '\n' <<<"${times[$variant]}" | grep . | median)
    printf '%-22s %s(median %s' "$label" "${times[$variant]}" "$median_ms"
    if [ "$variant" != without ]; then
        tr ' ' '\n' <<<"${ratios[$variant]}" | grep . | median | awk '{ printf ", %+.1f%% a round", ($1 - 1) * 100 }'
    fi
    echo ")"
done
printf '%-22s %s\n' "guard caught up after:" "${catch_up}"
echo "the writer's processor time (median, milliseconds):"
for variant in without kernel guard; do
    printf '  %-9s %s\n' "$variant" "$(tr ' ' '\n' <<<"${processor[$variant]}" | grep . | median)"
done

# --- Idle ---
mkdir "$work/idle"
start_guard "$work/idle"
sleep 1  # let the first scan end
ticks() { awk '{ print $14 + $15 }' "/proc/$guard/stat"; }
wakes() { awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }' "/proc/$guard/status"; }
ticks_before=$(ticks) wakes_before=$(wakes)
sleep "$idle"
ticks_after=$(ticks) wakes_after=$(wakes)
stop_guard
echo
echo "idle for $idle s: $((ticks_after - ticks_before)) clock ticks of processor time ($(getconf CLK_TCK) a second), $((wakes_after - wakes_before)) wake-ups"
