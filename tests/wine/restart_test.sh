#!/bin/sh
# System actions of FixTarnel.exe under Wine: removal of the worm's start-up
# value, and the restart after a batch scan. A restart here only restarts
# Wine's own session in the test's prefix; it is observed through a marker
# entry in HKCU Run, which nothing but a restart runs.
#
#   restart_test.sh FixTarnel.exe HELPERS_DIR forge_file SCREENSHOT_DIR
set -eu
EXE=$1
HOLD=$2/hold_file.exe
ANSWER_BOX=$2/answer_box.exe
REMOVE_STARTUP_ENTRY=$2/remove_startup_entry.exe
FORGE=$3
SHOTS=$4
. "$(dirname "$0")/session.sh"
. "$(dirname "$0")/checks.sh"
start_in_run_folder

MACHINE_RUN='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
USER_RUN='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
has_value() {  # key name
    "$W" reg query "$1" /v "$2" >/dev/null 2>&1
}
mkdir -p "$C/Data"
carrier "$C/Data/Worm.exe" 1

# The worm's value beside another in HKLM Run, and the same name in HKCU
# Run. They point at programs that do not exist: a restart would run them.
"$W" reg add "$MACHINE_RUN" /v update /t REG_SZ /d 'C:\missing\update.exe' /f >/dev/null 2>&1
"$W" reg add "$MACHINE_RUN" /v other /t REG_SZ /d 'C:\missing\other.exe' /f >/dev/null 2>&1
"$W" reg add "$USER_RUN" /v update /t REG_SZ /d 'C:\missing\update.exe' /f >/dev/null 2>&1
run_fixtarnel /silent 'C:\Data'
[ ! -e "$C/Data/Worm.exe" ] || fail "the batch run did not scan"
for found in "$MACHINE_RUN update" "$MACHINE_RUN other" "$USER_RUN update"; do
    has_value $found || fail "a batch run removed $found"
done
for round in present absent; do
    "$W" "$REMOVE_STARTUP_ENTRY" || fail "RemoveStartupEntry ended with $? (value $round)"
    ! has_value "$MACHINE_RUN" update || fail "RemoveStartupEntry left $MACHINE_RUN update (value $round)"
    has_value "$MACHINE_RUN" other || fail "RemoveStartupEntry removed $MACHINE_RUN other (value $round)"
    has_value "$USER_RUN" update || fail "RemoveStartupEntry removed $USER_RUN update (value $round)"
done
"$W" reg delete "$MACHINE_RUN" /v other /f >/dev/null 2>&1
"$W" reg delete "$USER_RUN" /v update /f >/dev/null 2>&1

# The marker: records that a restart ran it, with the report log as it
# stood at that moment.
"$W" reg add "$USER_RUN" /v marker /t REG_SZ \
    /d 'cmd /c copy C:\run\report.txt C:\run\at-restart.txt & echo restarted> C:\run\restarted.txt' /f >/dev/null 2>&1
wait_for_marker() {  # seconds
    for _ in $(seq $(($1 * 20))); do [ -e "$RUN/restarted.txt" ] && return 0; sleep 0.05; done
    return 1
}

# A restart requested with a removal pending: the log is complete, closing
# sentence included, by the time the restart runs.
carrier "$C/Data/Busy.exe" 2
carrier "$C/Data/Worm.exe" 3
hold busy 'C:\Data\Busy.exe' readwrite readwrite
run_fixtarnel /silent '/log=C:\run\report.txt' 'C:\Data' /restart
{
    printf '%s\r\n' 'Detection and Removal tool for Win32.Tarnel.A@mm' '' \
        'c:\data\Busy.exe    DISINFECTED' \
        'c:\data\Worm.exe    DELETED' \
        'Infected files          2' \
        'Couldn'\''t open           0'
    printf '\r\n%s' 'The computer MUST be restarted to complete the disinfection process'
} >"$WORK/expected.log"
if wait_for_marker 30; then
    expect_file "$RUN/at-restart.txt" "$WORK/expected.log"
else
    fail "no restart followed /silent ... /restart"
fi
release_all
rm -f "$RUN/restarted.txt" "$RUN/at-restart.txt" "$RUN/report.txt" "$C/Data/Busy.exe"

# The restart refused (Wine's session cannot restart without wineboot.exe):
# the error box, without owner, then status 0.
wineboot=$C/windows/system32/wineboot.exe
mv "$wineboot" "$wineboot.away"
"$W" "$ANSWER_BOX" ERROR 'C:\run\box' &
answer_pid=$!
"$W" "$EXE" /silent 'C:\Data' /restart &
fixtarnel_pid=$!
for _ in $(seq 600); do [ -e "$RUN/box.box" ] && break; sleep 0.05; done
if [ -e "$RUN/box.box" ]; then
    mkdir -p "$SHOTS"
    import -window root "$SHOTS/restart-error-box.png" || fail "no screenshot of the error box"
else
    kill "$fixtarnel_pid"  # no box to answer: it would wait for ever
fi
touch "$RUN/box"
status=0
wait "$fixtarnel_pid" || status=$?
expect_equal "FixTarnel.exe's status after the error box" 0 "$status"
wait "$answer_pid" || fail "the error box was not found, or OK did not close it"
# MB_OK: one OK button and no icon.
printf '%s\n' ERROR 'Button 1 OK' 'Static 65535 Error while shutting down' >"$WORK/expected.box"
expect_file "$RUN/box.box" "$WORK/expected.box"
mv "$wineboot.away" "$wineboot"
rm -f "$RUN/box" "$RUN/box.box"

# No restart without both /silent and a target; /restart alone is the
# interactive face, ended here if it opened a window.
carrier "$C/Data/Worm.exe" 4
run_fixtarnel /silent /restart
"$W" "$EXE" /restart 'C:\Data' &
interactive_pid=$!
for _ in $(seq 40); do kill -0 "$interactive_pid" 2>/dev/null || break; sleep 0.05; done
kill "$interactive_pid" 2>/dev/null || true
wait "$interactive_pid" || true
! wait_for_marker 3 || fail "a restart followed /silent without a target, or /restart without /silent"
[ -e "$C/Data/Worm.exe" ] || fail "/restart without /silent scanned"
"$W" reg delete "$USER_RUN" /v marker /f >/dev/null 2>&1

finish
