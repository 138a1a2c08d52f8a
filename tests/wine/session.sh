# Sourced by the tests that run FixTarnel.exe under Wine: one persistent,
# booted Wine session on its own virtual display and prefix, torn down
# when the test script exits. Facts and traps behind each step are in
# the Wine testing notes (persistent session, DISPLAY, fonts).
#
#   WINEARCH=win32|win64              # which build runs: set by CTest
#   . "$(dirname "$0")/session.sh"    # sets WORK, WINEPREFIX, DISPLAY, W, WS
#   wine_start                        # boots the session
#   "$W" "$EXE" /silent ...           # run programs in it
#
# WORK is a fresh temporary folder, removed at exit.
#
# The shipped program is 32-bit, and 32-bit Wine is itself an i386 Linux
# program, which some kernels cannot start at all (no IA32 emulation).
# There the win32 run is skipped (status 77, which CTest reports as
# skipped), never passed; the x64 test build under wine64 runs everywhere.
# FIXTARNEL_TEST_NO_I386=1 makes a kernel that can look like one that
# cannot, so that path can be checked anywhere.

SKIPPED=77
case ${WINEARCH:-} in
win32) W=/usr/lib/wine/wine ;;
win64) W=/usr/lib/wine/wine64 ;;
*) echo "FAIL: WINEARCH must be win32 or win64, not '${WINEARCH:-}'"; exit 1 ;;
esac
# The one condition for the win32 run: does the i386 loader start?
if [ "$WINEARCH" = win32 ] && [ -n "${FIXTARNEL_TEST_NO_I386:-}" ]; then
    probe="Exec format error (FIXTARNEL_TEST_NO_I386)"
else
    probe=$(LC_ALL=C "$W" --version 2>&1) && probe=
fi
case $WINEARCH:$probe in
*:) ;;
win32:*"Exec format error"*) echo "this kernel runs no 32-bit programs"; exit $SKIPPED ;;
*) echo "FAIL: $W does not start: $probe"; exit 1 ;;
esac
WS=/usr/lib/wine/wineserver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-wine.XXXXXX")
export WINEPREFIX="$WORK/pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
XVFB_PID=

wine_stop() {
    "$WS" -k 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap wine_stop EXIT
trap 'exit 130' INT TERM

wine_start() {
    # Xvfb picks a display no other session is using and reports it once
    # it accepts connections: tests started side by side cannot collide.
    # It dies with this script, even one killed before its trap runs.
    setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$WORK/display")"
    # A prefix made without a display boots faster; the session started
    # below then remembers this display for every window it opens.
    env -u DISPLAY "$W" wineboot -u >/dev/null 2>&1
    "$WS" -w
    # The user's shell folders (Desktop, Documents...) lead into $HOME by
    # default; a folder browser starts there. Keep them inside the prefix.
    for link in "$WINEPREFIX"/drive_c/users/*/*; do
        if [ -L "$link" ]; then rm "$link" && mkdir "$link"; fi
    done
    cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
    "$W" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
    "$WS" -w
    # Kept between the test's programs, but never for long without one: a
    # script killed before its trap leaves no server behind.
    "$WS" -p30
    "$W" cmd /c exit >/dev/null 2>&1
}

# Maps a drive letter of the session to a Linux folder: wine_drive d /tmp/tree
wine_drive() {
    ln -sfn "$2" "$WINEPREFIX/dosdevices/$1:"
}
