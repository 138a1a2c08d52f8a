#!/bin/bash
# fixtarnel --restart from the outside, in a mount namespace of the test's
# own where a tmpfs hides the folders holding the system's shutdown
# (/sbin and /usr/sbin): the real command can never be reached. A fake
# `shutdown` put there, or none, records its arguments and the log as it
# stood when it ran, and exits with the status the case asks for. PATH
# holds a fake too, which must never run.
#
#   restart_test.sh FIXTARNEL FORGE_FILE
set -u
if [ "${1-}" != --inside ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
        echo "skipped: hiding the system's shutdown takes root and a mount namespace"
        exit 0
    fi
    exec unshare --mount --propagation private --pid --fork --kill-child bash "$0" --inside "$@"
fi
shift
fixtarnel=$1
forge=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-restart.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/../checks.sh"

# Nothing runs unless every place the program looks is the test's own.
for folder in /usr/sbin /sbin; do
    [ -L "$folder" ] || mount -t tmpfs -o mode=755 tmpfs "$folder" || exit 1
done
for place in /sbin/shutdown /usr/sbin/shutdown; do
    [ "$(stat -f -c %T "$(dirname "$place")/")" = tmpfs ] || { echo "FAIL: $place is not hidden" >&2; exit 1; }
done

bin=$work/bin
mkdir "$bin"
cat >"$work/fake-shutdown" <<FAKE
#!/bin/sh
printf '%s\n' "\$*" >>"$work/calls"
[ ! -e "$work/report.txt" ] || /bin/cp "$work/report.txt" "$work/log-at-restart"
exit \${FAKE_SHUTDOWN_STATUS:-0}
FAKE
chmod 755 "$work/fake-shutdown"
# A program of someone else's named like the system's, first on PATH.
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/path-calls" >"$bin/shutdown"
chmod 755 "$bin/shutdown"

tree=$work/share
mkdir "$tree" "$work/empty"
printf 'Minutes of the meeting\n' >"$tree/readme.txt"
printf 'Detection and Removal tool for Win32.Tarnel.A@mm\r\n\r\n%s    DELETED\r\nInfected files          1\r\nCouldn'\''t open           0\r\n' \
    "$tree/worm.exe" >"$work/expected.log"

# restart_case WHAT SHUTDOWN STATUS CALLS MESSAGE ARGUMENTS...
#   SHUTDOWN: "ok", "failing", "none", "writable" (by others) or "theirs"
#   (another user's) at /usr/sbin/shutdown; STATUS: fixtarnel's exit
#   status; CALLS: the fake's expected argument lines; MESSAGE: expected
#   on stderr ("" for nothing; "usage" for the usage text).
restart_case() {
    local what=$1 shutdown=$2 expected_status=$3 expected_calls=$4 message=$5
    shift 5
    rm -f /usr/sbin/shutdown "$work/calls" "$work/path-calls" "$work/log-at-restart" "$work/report.txt"
    [ "$shutdown" = none ] || cp "$work/fake-shutdown" /usr/sbin/shutdown
    [ "$shutdown" = writable ] && chmod 777 /usr/sbin/shutdown
    [ "$shutdown" = theirs ] && chown 4242:4242 /usr/sbin/shutdown
    local fake_status=0
    [ "$shutdown" = failing ] && fake_status=1
    "$forge" "$tree/worm.exe" 12288 MZ d3f3cd54 1
    local status=0
    timeout 20 env PATH="$bin" FAKE_SHUTDOWN_STATUS=$fake_status "$fixtarnel" "$@" 2>"$work/err" || status=$?
    local calls err
    calls=$(cat "$work/calls" 2>/dev/null)
    [ -e "$work/path-calls" ] && fail "$what: a shutdown on PATH was run"
    err=$(cat "$work/err")
    [ "$status" -eq "$expected_status" ] || fail "$what: exit status $status, expected $expected_status ($err)"
    [ "$calls" = "$expected_calls" ] || fail "$what: shutdown was called with '$calls', expected '$expected_calls'"
    case $message in
    "") [ -z "$err" ] || fail "$what: unexpected stderr: $err" ;;
    usage) [[ $err == Usage:* ]] || fail "$what: no usage on stderr: $err" ;;
    *) [ "$err" = "$message" ] || fail "$what: stderr '$err', expected '$message'" ;;
    esac
    # Whatever became of the restart, the log was complete before it.
    if [ -n "$calls" ] && [ -e "$work/report.txt" ] && ! cmp -s <(run_log "$work/log-at-restart") "$work/expected.log"; then
        fail "$what: the log was not complete when shutdown ran"
    fi
}

error="fixtarnel: Error while shutting down"
restart_case "restart accepted" ok 1 "-r now" "" --silent --log="$work/report.txt" --restart "$tree"
restart_case "restart refused" failing 2 "-r now" "$error" --silent --log="$work/report.txt" --restart "$tree"
restart_case "no shutdown, one on PATH" none 2 "" "$error" --silent --log="$work/report.txt" --restart "$tree"
restart_case "a shutdown others may write" writable 2 "" "$error" --silent --log="$work/report.txt" --restart "$tree"
restart_case "a shutdown of another user's" theirs 2 "" "$error" --silent --log="$work/report.txt" --restart "$tree"
restart_case "nothing found, restart all the same" ok 0 "-r now" "" --silent --restart "$work/empty"
restart_case "no --restart" ok 1 "" "" --silent --log="$work/report.txt" "$tree"
if [ -w /dev/full ]; then
    restart_case "a log that could not be written" ok 2 "" \
        "fixtarnel: cannot write the log '/dev/full': No space left on device" --silent --log=/dev/full --restart "$tree"
fi
try=$'\nTry \'fixtarnel --help\' for more information.'
restart_case "--restart without --silent" ok 2 "" "fixtarnel: --restart needs --silent$try" --restart "$tree"
restart_case "--restart with --dry-run" ok 2 "" \
    "fixtarnel: --dry-run changes nothing, so it restarts nothing$try" --silent --dry-run --restart "$tree"

finish restart
