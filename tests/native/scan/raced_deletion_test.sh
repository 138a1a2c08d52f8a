#!/bin/bash
# A deletion raced by an ordinary user, as root: in a folder they may
# write, the user exchanges their carrier with a clean file of root's (a
# second name of it) in a tight loop while root scans in delete mode. The
# report may say a carrier was deleted only when a carrier was; a clean
# file whose name was removed in its place is told as tampering, counted
# as not removed, exit status 2.
#
#   raced_deletion_test.sh FIXTARNEL FORGE_FILE [RUNS]
set -u
forge=$2
runs=${3:-60}
here=$(dirname "$0")
. "$here/../work_folder.sh" raced-deletion "$1"
. "$here/../../checks.sh"
. "$here/../attacker.sh"
precious=$work/private/precious
printf 'root keeps this\n' >"$precious"

# The attacker's loop: exchanges the two names until killed, and dies
# with this test.
cat >"$work/exchange.py" <<'PY'
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG, after the change of user
if os.getppid() == 1:
    sys.exit(0)
folder = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
a, b = b"worm.exe", b"notes.txt"
while True:
    libc.renameat2(folder, a, folder, b, 2)  # RENAME_EXCHANGE
PY

told=0 deleted=0 kept=0 lost=0
for ((run = 1; run <= runs; run++)); do
    rm -f "$share"/*
    ln "$precious" "$share/notes.txt"
    "${attacker[@]}" "$forge" "$share/worm.exe" 12288 MZ d3f3cd54 "$run"
    "${attacker[@]}" /usr/bin/python3 "$work/exchange.py" "$share" &
    looper=$!
    sleep 0.05
    status=0
    # Reports append: each run reads its own.
    rm -f "$work/private/scan.log" "$work/private/scan.json"
    timeout 20 "$fixtarnel" --silent "--log=$work/private/scan.log" "--json=$work/private/scan.json" "$share" \
        2>"$work/err" || status=$?
    kill -9 "$looper"
    wait "$looper" 2>/dev/null
    links=$(stat -c %h "$precious")
    log=$(tr -d '\r' <"$work/private/scan.log")
    carrier_left=$(grep -l '^MZ' "$share"/* 2>/dev/null | wc -l)
    if [ "$links" -lt 2 ]; then
        lost=$((lost + 1))
        # The clean file's name was removed: never a carrier deleted.
        if grep -q '    DELETED$' <<<"$log"; then
            fail "run $run: a removed clean file was reported as a carrier deleted: $log"
        fi
        [ "$status" -eq 2 ] || fail "run $run: a removed clean file, exit status $status"
        grep -q 'another file took the carrier' "$work/private/scan.json" &&
            grep -q '    NOT REMOVED$' <<<"$log" && told=$((told + 1)) ||
            fail "run $run: the tampering was not told: $log"
    elif grep -q '    DELETED$' <<<"$log"; then
        deleted=$((deleted + 1))
        [ "$carrier_left" -eq 0 ] || fail "run $run: a carrier reported deleted is still there"
    elif grep -q '    NOT REMOVED$' <<<"$log"; then
        kept=$((kept + 1))
        [ "$carrier_left" -eq 1 ] || fail "run $run: a carrier reported not removed is gone"
        [ "$status" -eq 2 ] || fail "run $run: a carrier not removed, exit status $status"
        grep -q 'another file took the carrier' "$work/private/scan.json" ||
            fail "run $run: the report does not say why the carrier was not removed"
    fi
done
echo "of $runs runs: $deleted carriers deleted, $kept left as names were swapped," \
    "$lost clean names removed (told as tampering: $told)"

finish "raced deletion"
