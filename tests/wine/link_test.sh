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
. "$(dirname "$0")/session.sh"
[ -f "$HARNESS" ] || { echo "FAIL: no harness at $HARNESS"; exit 1; }
. "$(dirname "$0")/checks.sh"
start_in_run_folder

drive=$WORK/drive
SHOT_EXCHANGE=$drive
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

# Runs the harness in one mode; it ends with its count of failures.
drive_links() {
    run_harness 120 'D:\FixTarnel.exe' "$1"
    grep -q '^done with 0 failures' "$WORK/driver.out" || fail "$1: the driver did not finish its checks"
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
