# Sourced by the Wine test scripts after session.sh: reporting, comparing,
# forged carriers and files held open by another program. Every check
# reports and goes on, so one run shows every failure; `finish` (from
# tests/checks.sh) ends the script with the verdict. The scripts set EXE (FixTarnel.exe), FORGE
# (tools/forge_file) and HOLD (hold_file.exe), and for run_harness SHOTS
# and SHOT_EXCHANGE.

. "$(dirname "$0")/../checks.sh"

expect_equal() {  # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

expect_file() {  # file expected-file: equal byte for byte
    if [ ! -e "$1" ]; then
        fail "$1 was not written"
    elif ! cmp -s "$1" "$2"; then
        fail "$1 differs from what was expected:"
        od -c "$2" | sed 's/^/  expected /' >&2
        od -c "$1" | sed 's/^/  actual   /' >&2
    fi
}

carrier() { "$FORGE" "$1" 12288 MZ d3f3cd54 "$2"; }
script_carrier() { "$FORGE" "$1" 1224 "'I" 417f7abe "$2"; }

# hold NAME WINDOWS-PATH ACCESS SHARE: another program keeps the file open
# until release_all.
HELD_PIDS=
hold() {
    "$W" "$HOLD" "$2" "$3" "$4" "C:\\run\\$1" &
    HELD_PIDS="$HELD_PIDS $!"
    for _ in $(seq 500); do [ -e "$RUN/$1.held" ] && return; sleep 0.02; done
    fail "hold_file could not hold $2"
}
release_all() {
    for held in "$RUN"/*.held; do [ -e "$held" ] && touch "${held%.held}"; done
    for pid in $HELD_PIDS; do wait "$pid" || true; done
    for held in "$RUN"/*.held; do [ -e "$held" ] && rm -f "$held" "${held%.held}"; done
    HELD_PIDS=
}

# Boots the session and enters C:\run, the current folder of every Windows
# program, so that even a mistaken walk of an empty target would stay
# inside the prefix.
C=$WINEPREFIX/drive_c
RUN=$C/run
start_in_run_folder() {
    wine_start
    mkdir -p "$RUN"
    cd "$RUN"
}

run_fixtarnel() {  # arguments...: a batch run always ends with status 0
    status=0
    "$W" "$EXE" "$@" || status=$?
    [ "$status" -eq 0 ] || fail "FixTarnel.exe $* exited with $status"
}

# Every entry of a tree with its type, mode, size and content digest.
manifest() {
    (cd "$1" && find . -mindepth 1 -printf '%p %y %m %s\n' | sort &&
        find . -type f -exec md5sum {} + | sort -k 2)
}

# run_harness SECONDS PROGRAM ARGUMENTS...: runs a test build of
# FixTarnel.exe whose driver thread works its windows from inside and
# prints one line per check. Whenever the driver asks for a screenshot
# (D:\shot.request, naming it; D:\ maps to $SHOT_EXCHANGE), the screen is
# saved as $SHOTS/<name>.png and D:\shot.done answers. After SECONDS the
# harness is stopped. harness_poll, which a script may redefine, runs at
# every poll. The driver's output ends up in $WORK/driver.out.
harness_poll() { :; }
run_harness() {
    limit=$1
    shift
    "$W" "$@" >"$WORK/driver.out" 2>&1 &
    harness_pid=$!
    started=$(date +%s)
    while kill -0 $harness_pid 2>/dev/null; do
        if [ -e "$SHOT_EXCHANGE/shot.request" ]; then
            import -window root "$SHOTS/$(cat "$SHOT_EXCHANGE/shot.request").png"
            rm "$SHOT_EXCHANGE/shot.request"
            touch "$SHOT_EXCHANGE/shot.done"
        fi
        harness_poll
        if [ $(($(date +%s) - started)) -gt "$limit" ]; then
            fail "$*: ran out of time"
            kill $harness_pid
            break
        fi
        sleep 0.1
    done
    status=0
    wait $harness_pid || status=$?
    tr -d '\r' <"$WORK/driver.out"
    [ $status -eq 0 ] || fail "$*: exit status $status"
    ! grep -q '^FAIL' "$WORK/driver.out" || fail "$*: the driver reported failures"
}

