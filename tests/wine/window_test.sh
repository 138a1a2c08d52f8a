#!/bin/sh
# The main window under Wine and Xvfb, driven from inside a test build of
# FixTarnel.exe (tests/wine/harness/window_driver.cpp), which prints one
# line per check. This script makes the trees, takes the screenshot the
# driver asks for and checks what the confirmed exit left behind.
#
#   window_test.sh WIN32_BUILD_DIR FORGE_FILE SCREENSHOT_DIR
set -u
HARNESS=$1/FixTarnelWindowHarness.exe
FORGE=$(realpath "$2")
SHOTS=$3
. "$(dirname "$0")/session.sh"
[ -f "$HARNESS" ] || { echo "FAIL: no harness at $HARNESS"; exit 1; }
. "$(dirname "$0")/checks.sh"
start_in_run_folder

# C:\fixtarnel-tests\scan: a carrier, an unreadable carrier, a carrier the
# driver holds so that it cannot be deleted, a clean file. ...\many: 2,000
# clean files in five folders, the last in walk order d4\f0399. ...\big:
# many carriers, named so that their walk order is their sorted order. The
# same folder is D:\, where the driver asks for its screenshots.
drive=$C/fixtarnel-tests
SHOT_EXCHANGE=$drive
mkdir -p "$drive/scan/c_sub" "$drive/big" "$SHOTS"
wine_drive d "$drive"
carrier "$drive/scan/a_carrier.exe" 1 || exit 1
carrier "$drive/scan/b_locked.txt" 2 || exit 1
script_carrier "$drive/scan/c_sub/held.vbs" 3 || exit 1
echo clean >"$drive/scan/d_clean.txt"
for folder in d0 d1 d2 d3 d4; do
    mkdir -p "$drive/many/$folder"
    (cd "$drive/many/$folder" && touch $(seq -f 'f%04g' 0 399)) || exit 1
done
big=3000
carrier "$drive/template" 4 || exit 1
i=0
while [ $i -lt $big ]; do
    ln "$drive/template" "$drive/big/c$(printf %05d $i)" || exit 1
    i=$((i + 1))
done

for root in HKLM HKCU; do
    "$W" reg add "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Run" /v update /t REG_SZ \
        /d 'C:\missing\worm.exe' /f >/dev/null 2>&1
done

# The moment the driver confirms the exit, for how long the process takes
# to end after it.
confirmed=
harness_poll() {
    if [ -z "$confirmed" ] && grep -q '^exit confirmed' "$WORK/driver.out"; then confirmed=$(date +%s%N); fi
}
rm -f "$SHOTS/main-window.png" "$SHOTS/window-during-scan.png"
run_harness 360 "$HARNESS" window
ended=$(date +%s%N)

[ -n "$confirmed" ] || fail "the driver did not reach the confirmed exit"
# Without a window manager Wine takes about 2 s to take a window off the
# screen: the box and then the main window account for about 4 s of this.
if [ -n "$confirmed" ]; then
    ms=$(((ended - confirmed) / 1000000))
    echo "process ended ${ms} ms after the confirmed exit"
    [ $ms -lt 6000 ] || fail "the process took ${ms} ms to end after a confirmed exit"
fi
for shot in main-window window-during-scan; do
    [ -s "$SHOTS/$shot.png" ] || fail "no screenshot $shot.png"
done

# The scan stopped after the file in hand: the carriers gone are exactly
# the first ones in walk order, and some were left.
left=$(find "$drive/big" -type f | wc -l)
gone=$((big - left))
first_left=$(ls "$drive/big" | sort | head -n 1)
echo "big tree: $gone carriers removed, $left untouched"
[ $gone -gt 0 ] && [ $left -gt 0 ] || fail "the stop did not fall within the big scan"
[ "$first_left" = "c$(printf %05d $gone)" ] || fail "removed carriers are not a prefix of the walk: first left $first_left"
finish
