#!/bin/bash
# Measures the window's scan against the silent scan of FixTarnel.exe on the
# same generated tree, under Wine and Xvfb. See bench/README.md.
#
#   bench/window.sh [FILES]          default: 10000
#
# For each build that this machine can run (the x64 test build under
# wine64 always, the shipped 32-bit build where the kernel runs 32-bit
# programs), and in each of ROUNDS rounds (default 3, after one that warms
# the cache):
#   silent   the whole process of "FixTarnel.exe /silent TREE", timed here;
#   empty    the same on an empty folder: the start-up that silent includes;
#   window   the window harness's measure mode: from the click on Scan to
#            the end of the walk, as the harness times it itself.
# The ratio is window / (silent - empty): the two scans' scanning times.
#
# Environment: ROUNDS; WIN64_DIR and WIN32_DIR, the builds to measure
# (default build/win64 and build/win32; the folders must hold FixTarnel.exe
# and FixTarnelWindowHarness.exe); BENCH_TMP, where the prefixes go.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-10000}
rounds=${ROUNDS:-3}
build=build/native

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target make_tree >/dev/null
make_tree=$PWD/$build/bench/make_tree
export TMPDIR=${BENCH_TMP:-${TMPDIR:-/tmp}}

# Medians of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One build under its Wine, in a subshell: the session it starts ends with it.
measure_build() {  # WINEARCH build-folder
    (
        export WINEARCH=$1
        exe=$(realpath "$2/FixTarnel.exe")
        harness=$(realpath "$2/FixTarnelWindowHarness.exe")
        # Prints a line and leaves with 77 where this kernel cannot run it.
        . tests/wine/session.sh
        wine_start
        # The window harness walks only below C:\fixtarnel-tests.
        root=$WINEPREFIX/drive_c/fixtarnel-tests
        mkdir -p "$root/empty" "$WINEPREFIX/drive_c/run"
        cd "$WINEPREFIX/drive_c/run"
        "$make_tree" "$root/tree" "$files" >&2

        silent_ms() {  # folder: wall milliseconds of the whole process
            local start=$EPOCHREALTIME
            "$W" "$exe" /silent "C:\\fixtarnel-tests\\$1" >/dev/null 2>&1
            local end=$EPOCHREALTIME
            echo $(((${end/./} - ${start/./}) / 1000))
        }
        window_ms() {
            local out
            out=$("$W" "$harness" measure 'C:\fixtarnel-tests\tree' 2>&1 | tr -d '\r')
            grep -q '^FAIL' <<<"$out" && { echo "bench: the window harness failed: $out" >&2; exit 1; }
            sed -n 's/^measure: .* scanned in \([0-9]*\) ms.*/\1/p' <<<"$out"
        }

        declare -A times=()
        for round in $(seq 0 "$rounds"); do  # round 0 warms the cache and the session
            "$make_tree" "$root/tree" "$files" --carriers-only
            silent=$(silent_ms tree)
            empty=$(silent_ms empty)
            "$make_tree" "$root/tree" "$files" --carriers-only
            window=$(window_ms)
            [ -n "$window" ] || { echo "bench: the window harness printed no time" >&2; exit 1; }
            [ "$round" -eq 0 ] && continue
            printf '%-6s round %d: silent %6d ms, empty %5d ms, window %6d ms, ratio %.2f\n' "$1" "$round" \
                "$silent" "$empty" "$window" "$(awk -v w="$window" -v s="$silent" -v e="$empty" 'BEGIN { print w / (s - e) }')"
            times[silent]+="$silent " times[empty]+="$empty " times[window]+="$window "
        done
        for kind in silent empty window; do
            declare "$kind=$(tr ' ' '\n' <<<"${times[$kind]}" | grep . | median)"
        done
        printf '%-6s median:  silent %6d ms, empty %5d ms, window %6d ms: window / silent scanning %.2f (target <= 1.30)\n' \
            "$1" "$silent" "$empty" "$window" "$(awk -v w="$window" -v s="$silent" -v e="$empty" 'BEGIN { print w / (s - e) }')"
    )
}

echo "$files files, $rounds rounds"
status=0
for arch in win64:${WIN64_DIR:-build/win64} win32:${WIN32_DIR:-build/win32}; do
    measure_build "${arch%%:*}" "${arch#*:}" || status=$?
    # 77: this kernel runs no 32-bit programs; session.sh has said so.
    [ "$status" -eq 77 ] && status=0
    [ "$status" -eq 0 ] || exit "$status"
done
