#!/bin/sh
# Batch scans of FixTarnel.exe under Wine, end to end: verdicts, the report
# log byte for byte, removals scheduled on the NT and the 9x family, the
# options, and that nothing but carriers is ever changed.
#
#   batch_test.sh FixTarnel.exe hold_file.exe forge_file fixtarnel
set -eu
EXE=$1
HOLD=$2
FORGE=$3
NATIVE=$4
. "$(dirname "$0")/session.sh"
. "$(dirname "$0")/checks.sh"
start_in_run_folder

# The tree as it was, minus the carriers named (paths relative to it).
snapshot() {
    rm -rf "$WORK/before"
    cp -a "$1" "$WORK/before"
}
expect_tree() {
    tree=$1
    shift
    for gone in "$@"; do rm "$WORK/before/$gone"; done
    manifest "$WORK/before" >"$WORK/before.manifest"
    manifest "$tree" >"$WORK/after.manifest"
    diff "$WORK/before.manifest" "$WORK/after.manifest" >&2 || fail "$tree changed beyond its carriers"
}

SESSION_MANAGER='HKLM\System\CurrentControlSet\Control\Session Manager'
pending_renames() {
    "$W" reg query "$SESSION_MANAGER" /v PendingFileRenameOperations 2>/dev/null |
        tr -d '\r' | sed -n 's/^ *PendingFileRenameOperations *REG_MULTI_SZ *//p'
}

# NT family: the worked example of the report log. A file held without
# read sharing cannot be opened; a carrier held open cannot be deleted, so
# its deletion is registered for the next start.
tree=$C/Test
mkdir -p "$tree/Sub"
printf 'Held by another program.\r\n' >"$tree/Locked.dat"
printf 'An ordinary file.\r\n' >"$tree/Readme.txt"
carrier "$tree/Sub/Busy.exe" 1
carrier "$tree/Sub/Worm.exe" 2
snapshot "$tree"
hold locked 'C:\Test\Locked.dat' read none
hold busy 'C:\Test\Sub\Busy.exe' readwrite readwrite
run_fixtarnel /silent '/log=C:\Scan Report.txt' 'C:\Test'
release_all
{
    printf '%s\r\n' 'Detection and Removal tool for Win32.Tarnel.A@mm' '' \
        'c:\test\Locked.dat    FAILED TO OPEN' \
        'c:\test\Sub\Busy.exe    DISINFECTED' \
        'c:\test\Sub\Worm.exe    DELETED' \
        'Infected files          2' \
        'Couldn'\''t open           1'
    printf '\r\n%s' 'The computer MUST be restarted to complete the disinfection process'
} >"$WORK/expected.log"
expect_file "$C/scan report.txt" "$WORK/expected.log"
[ "$(wc -c <"$C/scan report.txt")" -eq 283 ] || fail "the worked example's log is not 283 bytes"
expect_equal 'NT: deletion registered for the next start' '\??\c:\test\Sub\Busy.exe\0' "$(pending_renames)"
[ ! -e "$C/windows/wininit.ini" ] || fail "NT: wininit.ini was written"
expect_tree "$tree" Sub/Worm.exe
"$W" reg delete "$SESSION_MANAGER" /v PendingFileRenameOperations /f >/dev/null 2>&1
rm -rf "$tree" "$C/scan report.txt"

# 9x family, set for FixTarnel.exe alone: each held carrier gets a line
# "NUL=<short path>" in the [rename] section of wininit.ini, among the
# lines already there, and is gone after the next start. The same run
# checks read-only, hidden and script carriers, near misses, a read-only
# clean file, a link loop that is not entered, a target with a trailing
# backslash, and options written in capitals.
APP_DEFAULTS='HKCU\Software\Wine\AppDefaults\FixTarnel.exe'
"$W" reg add "$APP_DEFAULTS" /v Version /t REG_SZ /d win98 /f >/dev/null 2>&1
tree=$C/Mixed
mkdir -p "$tree/Sub/Deeper"
carrier "$tree/.Hidden.exe" 3
chmod 444 "$tree/.Hidden.exe"
carrier "$tree/Busy One.exe" 4
printf 'Kept as it is.\r\n' >"$tree/Keep.txt"
chmod 444 "$tree/Keep.txt"
ln -s . "$tree/loop"
"$FORGE" "$tree/Near Head.exe" 12288 ZM d3f3cd54 5
"$FORGE" "$tree/Near Size.exe" 12289 MZ d3f3cd54 6
"$FORGE" "$tree/Near Sum.exe" 12288 MZ 417f7abe 7
script_carrier "$tree/Script.vbs" 8
script_carrier "$tree/Sub/Busy.vbs" 9
carrier "$tree/Sub/Deeper/Worm.exe" 10
snapshot "$tree"
short_path() { "$W" winepath -s "$1" | tr -d '\r'; }
busy_one=$(short_path 'c:\mixed\Busy One.exe')
busy_vbs=$(short_path 'c:\mixed\Sub\Busy.vbs')
printf '%s\r\n' '[Setup]' 'Kept=as it is' '' '[Rename]' '; planned by another setup' '' '[Last]' 'Kept=too' \
    >"$C/windows/wininit.ini"
hold busy1 'C:\Mixed\Busy One.exe' readwrite readwrite
hold busy2 'C:\Mixed\Sub\Busy.vbs' readwrite readwrite
run_fixtarnel /SILENT '/LOG=C:\Report 98.TXT' 'C:\MIXED\'
release_all
{
    printf '%s\r\n' 'Detection and Removal tool for Win32.Tarnel.A@mm' '' \
        'c:\mixed\.Hidden.exe    DELETED' \
        'c:\mixed\Busy One.exe    DISINFECTED' \
        'c:\mixed\Script.vbs    DELETED' \
        'c:\mixed\Sub\Busy.vbs    DISINFECTED' \
        'c:\mixed\Sub\Deeper\Worm.exe    DELETED' \
        'Infected files          5' \
        'Couldn'\''t open           0'
    printf '\r\n%s' 'The computer MUST be restarted to complete the disinfection process'
} >"$WORK/expected.log"
expect_file "$C/report 98.txt" "$WORK/expected.log"
printf '%s\r\n' '[Setup]' 'Kept=as it is' '' '[Rename]' '; planned by another setup' \
    "NUL=$busy_one" "NUL=$busy_vbs" '' '[Last]' 'Kept=too' >"$WORK/expected.ini"
expect_file "$C/windows/wininit.ini" "$WORK/expected.ini"
expect_equal '9x: no deletion registered the NT way' '' "$(pending_renames)"
expect_tree "$tree" .Hidden.exe Script.vbs Sub/Deeper/Worm.exe
# The next start of the session carries out wininit.ini and consumes it.
"$W" wineboot -r >/dev/null 2>&1
[ ! -e "$C/windows/wininit.ini" ] || fail "9x: wininit.ini was not carried out at the next start"
expect_tree "$tree" 'Busy One.exe' Sub/Busy.vbs  # besides what the scan deleted
rm -rf "$tree" "$C/report 98.txt" "$C/windows/wininit.bak"

# 9x without a wininit.ini: the file is made, and a carrier found again
# is not scheduled twice.
mkdir -p "$C/Again"
carrier "$C/Again/Busy Again.exe" 13
hold busy 'C:\Again\Busy Again.exe' readwrite readwrite
run_fixtarnel /silent 'C:\Again'
run_fixtarnel /silent 'C:\Again'
printf '%s\r\n' '[rename]' "NUL=$(short_path 'c:\again\Busy Again.exe')" >"$WORK/expected.ini"
release_all
expect_file "$C/windows/wininit.ini" "$WORK/expected.ini"
"$W" reg delete "$APP_DEFAULTS" /f >/dev/null 2>&1
rm -rf "$C/Again" "$C/windows/wininit.ini"

# The harmless test samples that the Linux command writes for checking a
# deployment are removed by the Windows program like real carriers.
tree=$C/Samples
mkdir -p "$tree"
"$NATIVE" --write-test-samples "$tree"
printf 'Not a sample.\r\n' >"$tree/Notes.txt"
snapshot "$tree"
run_fixtarnel /silent '/log=C:\Samples.txt' 'C:\Samples'
printf '%s\r\n' 'Detection and Removal tool for Win32.Tarnel.A@mm' '' \
    'c:\samples\fixtarnel-test-sample.exe    DELETED' \
    'c:\samples\fixtarnel-test-sample.vbs    DELETED' \
    'Infected files          2' 'Couldn'\''t open           0' >"$WORK/expected.log"
expect_file "$C/samples.txt" "$WORK/expected.log"
expect_tree "$tree" fixtarnel-test-sample.exe fixtarnel-test-sample.vbs
rm -rf "$tree" "$C/samples.txt"

# Options and faces. Each case starts from a carrier in C:\Data and one in
# C:\Other, which no case names last and so must always survive.
# option_case LOG DATA-CARRIER ARGUMENTS...: LOG is the one file the run
# leaves in C:\run ("" for none); DATA-CARRIER is "deleted" or "kept".
printf '%s\r\n' 'Detection and Removal tool for Win32.Tarnel.A@mm' '' \
    'c:\data\Worm.exe    DELETED' 'Infected files          1' 'Couldn'\''t open           0' >"$WORK/expected.log"
mkdir -p "$C/Data" "$C/Other"
option_case() {
    log=$1
    data=$2
    shift 2
    carrier "$C/Data/Worm.exe" 11
    carrier "$C/Other/Worm.exe" 12
    run_fixtarnel "$@"
    expect_equal "$* leaves in C:\\run" "$log" "$(ls "$RUN")"
    [ -z "$log" ] || expect_file "$RUN/$log" "$WORK/expected.log"
    if [ -e "$C/Data/Worm.exe" ]; then found=kept; else found=deleted; fi
    expect_equal "$*: the carrier in C:\\Data" "$data" "$found"
    [ -e "$C/Other/Worm.exe" ] || fail "$*: the carrier in C:\\Other was removed"
    rm -f "$RUN"/* "$C/Data/Worm.exe" "$C/Other/Worm.exe"
}
option_case ""        kept    /silent
option_case ""        kept    /silent /log=x.txt
option_case upper.txt deleted /SILENT /LOG=UPPER.TXT 'C:\DATA'
option_case b.txt     deleted /silent /log=a.txt /log=b.txt 'c:\data'
option_case ""        deleted /silent /log= 'c:\data'
option_case ""        deleted /silent 'c:\other' 'c:\data'
option_case ""        deleted /silent /verbose /x /silent:1 'c:\data'

finish
