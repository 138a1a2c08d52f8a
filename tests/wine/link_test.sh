#!/bin/sh
# The web links and the About box under Wine and Xvfb, driven from inside
# a test build of FixTarnel.exe (tests/wine/harness/link_driver.cpp),
# which prints one line per check. Opening goes to a recorder registered
# for ".htm" with the shell's "http" handler taken away, so no browser
# starts and nothing reaches the network.
#
#   link_test.sh FixTarnelLinkHarness.exe HELPERS_DIR SCREENSHOT_DIR
set -u
HARNESS=$1
HELPERS=$2
SHOTS=$3
[ -x /usr/lib/wine/wine ] && [ -f "$HARNESS" ] || { echo "skipped: no Wine or no harness"; exit 77; }
. "$(dirname "$0")/session.sh"
. "$(dirname "$0")/checks.sh"
start_in_run_folder

drive=$WORK/drive
mkdir -p "$drive" "$C/stand-ins" "$SHOTS"
wine_drive d "$drive"
# Boxes are captioned with the program file's name.
cp "$HARNESS" "$drive/FixTarnel.exe"
cp "$HELPERS/record_command_line.exe" "$C/stand-ins/"

"$W" reg export 'HKCR\http' "$WORK/http.reg" >/dev/null 2>&1
"$W" reg delete 'HKCR\http' /f >/dev/null 2>&1
"$W" reg add 'HKCR\.htm' /ve /d FixTarnelTestPage /f >/dev/null 2>&1
"$W" reg add 'HKCR\FixTarnelTestPage\shell\open\command' /ve \
    /d '"C:\stand-ins\record_command_line.exe" --open "%1" --rest' /f >/dev/null 2>&1

# Runs the harness in one mode, taking the screenshots it asks for.
drive_links() {
    "$W" 'D:\FixTarnel.exe' "$1" >"$WORK/driver.out" 2>&1 &
    pid=$!
    started=$(date +%s)
    while kill -0 $pid 2>/dev/null; do
        if [ -e "$drive/shot.request" ]; then
            import -window root "$SHOTS/$(cat "$drive/shot.request").png"
            rm "$drive/shot.request"
            touch "$drive/shot.done"
        fi
        if [ $(($(date +%s) - started)) -gt 120 ]; then
            fail "$1: the harness ran out of time"
            kill $pid
            break
        fi
        sleep 0.1
    done
    status=0
    wait $pid || status=$?
    tr -d '\r' <"$WORK/driver.out"
    grep -q '^done with 0 failures' "$WORK/driver.out" && [ $status -eq 0 ] || fail "$1: status $status"
}

# The help program's file: first a stand-in that carries the hand, then
# Wine's own, which carries none.
help=$C/windows/winhlp32.exe
cp "$help" "$WORK/winhlp32.exe"
cp "$HELPERS/help_file_standin.exe" "$help"
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winhlp32.exe=n" drive_links links
cp "$WORK/winhlp32.exe" "$help"
drive_links system-hand

"$W" reg import "$WORK/http.reg" >/dev/null 2>&1
"$W" reg query 'HKCR\http\shell\open\command' >/dev/null 2>&1 || fail "HKCR\\http not restored"
for shot in about-box main-window-link; do
    [ -s "$SHOTS/$shot.png" ] || fail "no screenshot $shot.png"
done
finish
