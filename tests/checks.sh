# Sourced by every shell test: a failed check is reported and counted, and
# the script goes on, so one run shows every failure; `finish` ends the
# script with the tally (status 0 only when nothing failed).
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# finish [WHAT]: says that every check of WHAT passed, or how many failed.
finish() {
    if [ "$failures" -eq 0 ]; then
        echo "all ${1:+$1 }checks passed"
        exit 0
    fi
    echo "$failures check(s) failed" >&2
    exit 1
}

# wait_until WHAT COMMAND...: polls COMMAND for up to 20 s, and fails the
# check when it never holds.
wait_until() {
    local what="$1" tries=0
    shift
    while [ "$tries" -lt 1000 ]; do
        "$@" && return 0
        sleep 0.02
        tries=$((tries + 1))
    done
    fail "timed out waiting for $what"
    return 1
}

# run_log LOG: a report log of one run, without the header line the run
# begins with (its time and host change from run to run).
run_log() { sed '1{/^Run at .* on .*: fixtarnel /d}' "$1"; }
