# Sourced by the tests that run FixTarnel.exe under Wine: one persistent,
# booted Wine session on its own virtual display and prefix, torn down
# when the test script exits. Facts and traps behind each step are in
# the Wine testing notes (persistent session, DISPLAY, fonts).
#
#   . "$(dirname "$0")/session.sh"    # sets WORK, WINEPREFIX, DISPLAY, W, WS
#   wine_start                        # boots the session
#   "$W" "$EXE" /silent ...           # run programs in it
#
# WORK is a fresh temporary folder, removed at exit.

W=/usr/lib/wine/wine
WS=/usr/lib/wine/wineserver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-wine.XXXXXX")
export WINEPREFIX="$WORK/pfx" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$WORK/display")"
    # A prefix made without a display boots faster; the session started
    # below then remembers this display for every window it opens.
    env -u DISPLAY "$W" wineboot -u >/dev/null 2>&1
    "$WS" -w
    cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
    "$W" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
    "$WS" -w
    "$WS" -p
    "$W" cmd /c exit >/dev/null 2>&1
}

# Maps a drive letter of the session to a Linux folder: wine_drive d /tmp/tree
wine_drive() {
    ln -sfn "$2" "$WINEPREFIX/dosdevices/$1:"
}
