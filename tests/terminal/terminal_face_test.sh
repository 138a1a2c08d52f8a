#!/bin/sh
# The terminal face (fixtarnel PATH without --silent): rows on stdout,
# closing words, exit statuses, the status line only on a terminal, and
# Ctrl-C ending the scan after the file in hand.
#
#   terminal_face_test.sh FIXTARNEL FORGE_FILE
set -u
FIXTARNEL=$(realpath "$1")
FORGE=$(realpath "$2")
. "$(dirname "$0")/../checks.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-terminal.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
# Whatever goes wrong, a restart can only reach this stand-in.
mkdir bin
printf '#!/bin/sh\ntouch "%s/restarted"\n' "$WORK" >bin/shutdown
chmod +x bin/shutdown
PATH=$WORK/bin:$PATH

expect_status() {  # what, expected, got
    [ "$2" = "$3" ] || fail "$1: exit status $3, expected $2"
}

# Rows of one file stand together, threat name first.
expect_rows() {  # output, path, first status, second status
    got=$(grep -A1 -x "$2	$3" "$1" | tail -n 1)
    [ "$got" = "$2	$4" ] || fail "rows of $2: got '$got' after '$3'"
}

# The closing words, with the time taken replaced by T.
closing_words() {
    tail -n 1 "$1" | sed 's/ in [0-9]*\.[0-9] s:/ in T s:/'
}

# A small tree: two carriers, a file of a carrier's size that is not one,
# and a clean file.
mkdir -p tree/sub
"$FORGE" tree/a.exe 12288 MZ d3f3cd54
"$FORGE" tree/sub/b.vbs 1224 "'I" 417f7abe
"$FORGE" tree/sub/near.exe 12288 MZ d3f3cd55
echo clean > tree/c.txt

"$FIXTARNEL" tree >out 2>err
expect_status "first scan" 1 $?
expect_rows out tree/a.exe "infected Win32.Tarnel.A@mm" deleted
expect_rows out tree/sub/b.vbs "infected Win32.Tarnel.A@mm(VBS)" deleted
[ "$(wc -l <out)" -eq 5 ] || fail "first scan printed $(wc -l <out) lines, expected 5"
[ "$(closing_words out)" = "Scanned 4 files in 2 folders in T s: 2 carriers deleted, 0 unreadable." ] ||
    fail "first scan ends with: $(tail -n 1 out)"
grep -qi restart out && fail "the terminal face spoke of a restart: $(cat out)"
[ -s err ] && fail "status line written to stderr that is not a terminal: $(cat err)"
[ -e tree/a.exe ] || [ -e tree/sub/b.vbs ] && fail "a carrier survived the first scan"
[ -e tree/sub/near.exe ] && [ -e tree/c.txt ] || fail "a clean file was removed"

"$FIXTARNEL" tree >out 2>err
expect_status "second scan" 0 $?
[ "$(wc -l <out)" -eq 1 ] && [ "$(closing_words out)" = "Scanned 2 files in 2 folders in T s: no carriers found, 0 unreadable." ] ||
    fail "second scan printed: $(cat out)"

# A missing path is a row of the listing, and a failure.
"$FIXTARNEL" missing-folder >out 2>err
expect_status "a missing folder" 2 $?
[ "$(head -n 1 out)" = "missing-folder	missing" ] || fail "a missing folder: $(cat out)"

# Errors: nothing is scanned, the reason goes to stderr.
for case in "--files-from=missing-list tree" "--restart tree" "--bogus tree"; do
    # shellcheck disable=SC2086
    "$FIXTARNEL" $case >out 2>err
    expect_status "fixtarnel $case" 2 $?
    [ -s out ] && fail "fixtarnel $case wrote to stdout"
    [ -s err ] || fail "fixtarnel $case gave no reason"
done
[ -e restarted ] && fail "a restart was asked for without --silent"

# On a terminal the status line shows the scan, redrawn in place.
if command -v script >/dev/null 2>&1; then
    "$FORGE" tree/d.exe 12288 MZ d3f3cd54
    script -qec "'$FIXTARNEL' tree" /dev/null >tty.out 2>&1
    expect_status "scan on a terminal" 1 $?
    grep -q "$(printf '\r[0-9]* files*  tree/.*\033\\[K')" tty.out || fail "no status line on a terminal"
    grep -q "tree/d.exe	deleted" tty.out || fail "no rows on a terminal"
else
    echo "skipped: no script(1) to give the scan a terminal"
fi

# Ctrl-C: the interrupt arrives while carriers are being removed. Every
# file in hand is finished, each one removed is listed, and no other file
# is touched.
#   interrupted_scan WHAT FOLDERS PER_FOLDER WAIT OPTIONS...
#   WAIT "sleep": nobody reads the rows for a second, so one worker blocks
#   on a row and the interrupt is sure to come mid-scan; "first-row": the
#   interrupt follows the first row, while several workers go on.
interrupted_scan() {
    what=$1 folders=$2 per_folder=$3 wait=$4
    shift 4
    rm -rf big && mkdir big
    "$FORGE" big/template 12288 MZ d3f3cd54 || exit 1
    python3 -c '
import os, sys
folders, per_folder = int(sys.argv[1]), int(sys.argv[2])
for f in range(folders):
    os.mkdir(f"big/d{f}")
    for c in range(per_folder):
        os.link("big/template", f"big/d{f}/c{c}")
' "$folders" "$per_folder"
    rm big/template
    total=$((folders * per_folder))
    (
        "$FIXTARNEL" "$@" big 2>/dev/null &
        echo $! >pid
        wait $!
        echo $? >status
    ) | {
        if [ "$wait" = sleep ]; then sleep 1; else IFS= read -r first && printf '%s\n' "$first" >rows; fi
        kill -INT "$(cat pid)"
        cat >>rows
    }
    expect_status "$what: scan stopped by Ctrl-C" 130 "$(cat status)"
    listed=$(grep -c '	deleted$' rows)
    left=$(find big -type f | wc -l)
    [ "$listed" -gt 0 ] || fail "$what: nothing listed"
    [ "$wait" = sleep ] && [ "$left" -eq 0 ] && fail "$what: the scan ran to its end"
    [ $((listed + left)) -eq $total ] || fail "$what: $listed listed + $left left is not $total"
    grep '	deleted$' rows | cut -f1 | while read -r path; do
        [ -e "$path" ] && echo "listed as deleted but still there: $path"
    done | grep . && fail "$what: a listed file survived"
    tail -n 1 rows | grep -q '^Stopped by Ctrl-C after [0-9,]* files in [0-9,]* folders* in .* carriers deleted, 0 unreadable\.$' ||
        fail "$what: the closing words do not say the scan was stopped: $(tail -n 1 rows)"
    echo "$what: $listed removed and listed before the stop, $left untouched"
}
interrupted_scan "one worker" 1 3000 sleep --jobs=1
interrupted_scan "several workers" 200 100 first-row

finish "terminal face"
