#!/bin/bash
# The Linux program's options from the outside: several targets and files,
# --dry-run, --move (collisions, another file system, failures), the JSON
# report (a name that is not UTF-8 among them), -x and --exclude-dir.
#
#   cli_options_test.sh FIXTARNEL FORGE_FILE
set -u
forge=$2
here=$(dirname "$0")
. "$here/work_folder.sh" options "$1"
. "$here/../checks.sh"

# Runs fixtarnel, as the user in $as if any; sets status, out and err.
as=()
run() {
    status=0
    timeout 20 "${as[@]}" "$fixtarnel" "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}
expect_status() {  # what, expected status
    [ "$status" -eq "$2" ] || fail "$1: exit status $status, expected $2 (stderr: $err)"
}
expect_same() {  # what, expected, actual
    [ "$2" == "$3" ] || fail "$(printf '%s:\n--- expected\n%s\n--- got\n%s' "$1" "$2" "$3")"
}

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }
carrier_vbs() { "$forge" "$1" 1224 "'I" 417f7abe "${2:-1}"; }

# Types, modes, names and contents of everything under the folders given.
snapshot() {
    find "$@" -printf '%y %m %p -> %l\n' 2>/dev/null | LC_ALL=C sort
    find "$@" -type f -exec sha256sum {} + 2>/dev/null | LC_ALL=C sort -k 2
}
# The report log without its CR LF line ends.
log_text() { run_log "$1" | tr -d '\r'; }
json_report() { python3 "$here/read_json_report.py" "$1" || echo "(not a valid report)"; }

# --- Several targets, files among them ----------------------------------
# Reported in the order given, each folder in its walk's order; a clean
# file target counts as a file scanned and leaves no line.
one=$work/targets/one
two=$work/targets/two
mkdir -p "$one" "$two"
carrier_exe "$one/a.exe" 1
carrier_vbs "$two/b.vbs" 2
carrier_exe "$work/targets/single.exe" 3
echo clean >"$work/targets/clean.txt"
run --silent "--log=$work/targets.log" "--json=$work/targets.json" \
    "$two" "$work/targets/single.exe" "$one" "$work/targets/clean.txt"
expect_status "several targets" 1
expect_same "several targets: the log" "$(printf '%s\n' \
    "Detection and Removal tool for Win32.Tarnel.A@mm" "" \
    "$two/b.vbs    DELETED" "$work/targets/single.exe    DELETED" "$one/a.exe    DELETED" \
    "Infected files          3" "Couldn't open           0")" "$(log_text "$work/targets.log")"
expect_same "several targets: the JSON report" "$(printf '%s\n' \
    "deleted	$two/b.vbs" "deleted	$work/targets/single.exe" "deleted	$one/a.exe" \
    "summary files=4 folders=2 infected=3 could_not_open=0 removed=3")" "$(json_report "$work/targets.json")"
[ -e "$work/targets/clean.txt" ] || fail "several targets: the clean file target was removed"

# --- Reports that runs add to --------------------------------------------------
# Each run adds to the log and the JSON report; its part of the log begins
# with a header line: local time with its offset, host, and the command
# line as far as it changes outcomes.
carrier_exe "$one/a.exe" 1
while IFS='|' read -r what args header; do
    run --silent "--log=$work/runs.log" "--json=$work/runs.json" --jobs=2 $args "$one"
    expect_status "appending: $what" 1
    printf '%s\n' "$header" >>"$work/runs.headers"
done <<EOF_CASES
a dry run|-n --exclude=*.tmp|fixtarnel --dry-run --exclude='*.tmp' -- '$one'
a removal|-x --move=$work/runs-q|fixtarnel --move='$work/runs-q' --one-file-system -- '$one'
EOF_CASES
zone='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}'
expect_same "appending: the headers" "$(cat "$work/runs.headers")" \
    "$(tr -d "\r" <"$work/runs.log" | sed -nE "s/^Run at $zone on $(hostname): //p")"
expect_same "appending: the log" "$(printf '%s\n' "Detection and Removal tool for Win32.Tarnel.A@mm" "" \
    "$one/a.exe    FOUND" "Infected files          1" "Couldn't open           0" \
    "Detection and Removal tool for Win32.Tarnel.A@mm" "" "$one/a.exe    MOVED    X" \
    "Infected files          1" "Couldn't open           0")" \
    "$(tr -d '\r' <"$work/runs.log" | grep -v '^Run at ' | sed -E 's/(MOVED    ).*/\1X/')"
expect_same "appending: the JSON report" "found scan-summary moved scan-summary " \
    "$(python3 -c 'import json, sys; print(" ".join(json.loads(l)["event"]["action"] for l in open(sys.argv[1])), end=" ")' "$work/runs.json")"

# A target that is not there is reported missing, the others are scanned,
# and the run ends with status 2. One that cannot be scanned for another
# reason (a FIFO) still stops everything before it starts.
carrier_exe "$one/a.exe" 1
run "--log=$work/missing.log" "$one" "$work/targets/missing"
expect_status "a missing target among others" 2
[ -e "$one/a.exe" ] && fail "a missing target among others: the good target was not scanned"
[[ $out == *"$work/targets/missing	missing"*"1 carrier deleted, 0 unreadable, 1 missing."* ]] ||
    fail "a missing target among others: the listing: $out"
log_text "$work/missing.log" | grep -qx "$work/targets/missing    MISSING" || fail "a missing target: no MISSING line in the log"
mkfifo "$work/targets/fifo"
carrier_exe "$one/a.exe" 1
run --silent "$one" "$work/targets/fifo"
expect_status "a FIFO among the targets" 2
[ -e "$one/a.exe" ] || fail "a FIFO among the targets: the good target was scanned"

# --- File lists ----------------------------------------------------------------
# Both forms, from a file and from standard input; a name holding a newline
# can only be given NUL-separated (one a line, it is two names, both
# missing). A missing path is reported and the rest scanned; a listed link
# and FIFO are passed over as the walk passes them; a folder inside another
# target and a file twice are scanned once.
lists=$work/lists
newline_name=$'new\nline.exe'
make_listed_tree() {
    rm -rf "$lists"
    mkdir -p "$lists/tree/inner" "$lists/outside"
    carrier_exe "$lists/tree/$newline_name" 20
    carrier_vbs "$lists/tree/inner/deep.vbs" 21
    carrier_exe "$lists/tree/plain.exe" 22
    carrier_exe "$lists/outside/far.exe" 23
    ln -s "$lists/outside/far.exe" "$lists/tree/link.exe"
    ln -s "$lists/outside" "$lists/tree/link-to-folder"
    mkfifo "$lists/tree/fifo"
    printf '%s\0' "$lists/tree/inner" "$lists/tree/$newline_name" "$lists/tree/plain.exe" "$lists/tree/link.exe" \
        "$lists/tree/link-to-folder" "$lists/tree/fifo" "$lists/gone.exe" >"$work/nul"
    printf '%s\n' "$lists/tree/$newline_name" "$lists/tree/plain.exe" "$lists/gone.exe" >"$work/lines"
}
# Carriers left in the tree, a newline shown as '?'.
carriers_left() { (cd "$lists/tree" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | tr '\0\n' ' ?'); }
while IFS='|' read -r what option list expected_missing expected_left; do
    make_listed_tree
    status=0
    if [ "$list" == - ]; then
        timeout 20 "$fixtarnel" "$option=-" <"$work/nul" >"$work/out" 2>"$work/err" || status=$?
        out=$(cat "$work/out") err=$(cat "$work/err")
    else
        run "$option=$work/$list"
    fi
    expect_status "$what" 2
    expect_same "$what: the missing" "$expected_missing" "$(grep '	missing$' <<<"$out" | cut -f1 | LC_ALL=C sort | tr '\n' ' ')"
    expect_same "$what: the carriers left" "$expected_left" "$(carriers_left)"
    [ -e "$lists/outside/far.exe" ] || fail "$what: a listed link was followed"
done <<EOF_CASES
NUL-separated|--files0-from|nul|$lists/gone.exe |
NUL-separated, on standard input|--files0-from|-|$lists/gone.exe |
one a line: a newline splits a name|--files-from|lines|$lists/gone.exe $lists/tree/new line.exe |inner/deep.vbs new?line.exe 
EOF_CASES
run --files-from=/nonexistent/list "$lists"
expect_status "a file list that cannot be read" 2
[[ $err == *"cannot read the file list '/nonexistent/list': No such file or directory"* ]] || fail "an unreadable file list: $err"

# A folder named twice, or inside another target, is walked once, and a
# file inside a folder target judged once.
make_listed_tree
rm "$lists/tree/$newline_name"
run -n --silent "--json=$work/nested.json" "$lists/tree/inner" "$lists/tree" "$lists/tree/inner/" "$lists/tree/plain.exe"
expect_same "nested targets" "$(printf '%s\n' "found	$lists/tree/inner/deep.vbs" "found	$lists/tree/plain.exe" \
    "summary files=2 folders=2 infected=2 could_not_open=0 removed=0")" "$(json_report "$work/nested.json")"

# --- --no-summary ------------------------------------------------------------
run -n --no-summary "$lists/tree/plain.exe"
expect_same "--no-summary" "$(printf '%s\n' "$lists/tree/plain.exe	infected Win32.Tarnel.A@mm" "$lists/tree/plain.exe	found")" "$out"

# --- Dry run ---------------------------------------------------------------
dry=$work/dry
mkdir -p "$dry/sub"
carrier_exe "$dry/x.exe" 4
carrier_vbs "$dry/sub/y.vbs" 5
"$forge" "$dry/near.exe" 12288 MZ d3f3cd55
echo text >"$dry/sub/notes.txt"
before=$(snapshot "$dry")
run -n "--move=$work/never-created" "--log=$work/dry.log" "--json=$work/dry.json" "$dry"
expect_status "dry run" 1
expect_same "dry run: the tree" "$before" "$(snapshot "$dry")"
[ -e "$work/never-created" ] && fail "dry run: the quarantine folder was created"
log_text "$work/dry.log" | grep -qx "$dry/x.exe    FOUND" || fail "dry run: no FOUND line: $(log_text "$work/dry.log")"
expect_same "dry run: the JSON report" "$(printf '%s\n' "found	$dry/sub/y.vbs" "found	$dry/x.exe" \
    "summary files=4 folders=2 infected=2 could_not_open=0 removed=0")" "$(json_report "$work/dry.json" | LC_ALL=C sort)"
[[ $out == *"$dry/x.exe	found"* ]] || fail "dry run: no row: $out"
[[ $(tail -n 1 <<<"$out") == *": 2 carriers found, none removed (dry run), 0 unreadable." ]] ||
    fail "dry run: closing words: $(tail -n 1 <<<"$out")"

# --- Quarantine ------------------------------------------------------------
# Two carriers of the same name become two items, each with its record;
# earlier evidence in the quarantine is never replaced. The quarantine
# inside the tree is not scanned: what it already holds stays unreported.
tree=$work/moving
quarantine=$tree/quarantine
mkdir -p "$tree/x" "$tree/y"
carrier_exe "$tree/x/worm.exe" 6
carrier_exe "$tree/y/worm.exe" 7
carrier_vbs "$tree/y/script.vbs" 8
sums=$(cd "$tree" && sha256sum x/worm.exe y/worm.exe y/script.vbs)
run --silent "--move=$quarantine" "$tree"
expect_status "first move" 1
[ "$(stat -c %a "$quarantine")" = 700 ] || fail "the quarantine was created with mode $(stat -c %a "$quarantine")"
rm -f "$quarantine"/*
echo "earlier evidence" >"$quarantine/worm.exe"
carrier_exe "$quarantine/kept.exe" 9
carrier_exe "$tree/x/worm.exe" 6
carrier_exe "$tree/y/worm.exe" 7
carrier_vbs "$tree/y/script.vbs" 8
chmod 640 "$tree/y/script.vbs"
run --silent "--move=$quarantine" "--log=$work/move.log" "--json=$work/move.json" "$tree"
expect_status "move" 1
[ "$(cat "$quarantine/worm.exe")" = "earlier evidence" ] || fail "move: an existing file in the quarantine was replaced"
[ -e "$quarantine/kept.exe" ] || fail "move: the quarantine inside the tree was scanned"
moved_json=$(json_report "$work/move.json")
items=
for carrier in x/worm.exe y/worm.exe y/script.vbs; do
    [ -e "$tree/$carrier" ] && fail "move: $carrier is still in the tree"
    moved_to=$(grep -F "	$tree/$carrier	" <<<"$moved_json" | cut -f3)
    [ -n "$moved_to" ] || { fail "move: no JSON line for $carrier: $moved_json"; continue; }
    item=${moved_to##*/}
    items="$items $item $item.json"
    expected_sum=$(grep -F " $carrier" <<<"$sums" | cut -d' ' -f1)
    [ "$(sha256sum <"$moved_to" | cut -d' ' -f1)" = "$expected_sum" ] || fail "move: $moved_to is not $carrier's bytes"
    grep -q "\"sha256\":\"$expected_sum\"" "$moved_to.json" || fail "move: the record of $carrier lacks its SHA-256"
    log_text "$work/move.log" | grep -qxF "$tree/$carrier    MOVED    $item" || fail "move: no MOVED line naming $item for $carrier"
done
# The item is the program's own, readable by it alone; its record keeps the
# carrier's mode.
[ "$(stat -c %a "$(grep -F "	$tree/y/script.vbs	" <<<"$moved_json" | cut -f3)")" = 400 ] ||
    fail "move: the item is not mode 0400"
grep -q '"mode":"0640"' "$(grep -F "	$tree/y/script.vbs	" <<<"$moved_json" | cut -f3).json" ||
    fail "move: the record does not keep the carrier's mode"
expect_same "move: the names in the quarantine" \
    "$(printf '%s\n' $items journal.jsonl kept.exe worm.exe | LC_ALL=C sort | tr '\n' ' ')" \
    "$(cd "$quarantine" && ls | LC_ALL=C sort | tr '\n' ' ')"
[ "$(grep -c '"action":"quarantined"' "$quarantine/journal.jsonl")" = 3 ] || fail "move: the journal does not list the three items"

# A quarantine others may write to is refused before anything is touched.
shared=$work/shared-quarantine
mkdir -m 777 "$shared"
carrier_exe "$tree/x/worm.exe" 6
run --silent "--move=$shared" "$tree"
expect_status "a quarantine others may write to" 2
[[ $err == *"cannot use the quarantine folder '$shared': it must belong to you"* ]] ||
    fail "a quarantine others may write to: stderr: $err"
[ -e "$tree/x/worm.exe" ] || fail "a quarantine others may write to: the carrier was moved"
# A dry run checks the quarantine as the real run does, and creates nothing.
for args in "--move=$shared" "--move=$work/missing/q" "--move=$work/targets/clean.txt"; do
    for dry in "" -n; do
        carrier_exe "$tree/x/worm.exe" 6
        run --silent $dry "$args" "$tree"
        expect_status "${dry:-real run}: $args" 2
        [[ $err == *"cannot use the quarantine folder"* ]] || fail "${dry:-real run}: $args: stderr: $err"
        [ -e "$tree/x/worm.exe" ] || fail "${dry:-real run}: $args: the carrier was moved"
    done
done
[ -e "$work/missing" ] && fail "a dry run created the quarantine's folder"

# --- As a user who may not change everything ---------------------------------
# A carrier in a folder the user cannot write to stays where it is, and
# the quarantine gets nothing; an unreadable file is "could-not-open".
if [ "$(id -u)" -eq 0 ]; then as=("${as_nobody[@]}"); fi
guarded=$work/guarded
mkdir -p "$guarded/readonly" "$work/guarded-q"
carrier_exe "$guarded/readonly/stuck.exe" 10
carrier_exe "$guarded/secret.exe" 11
chmod 000 "$guarded/secret.exe"
chmod 555 "$guarded/readonly"
[ ${#as[@]} -gt 0 ] && chown nobody "$work/guarded-q" "$work"
chmod 700 "$work/guarded-q"
run --silent "--move=$work/guarded-q" "--json=$work/guarded.json" "$guarded"
[ ${#as[@]} -gt 0 ] && chown root "$work"
expect_status "move as an unprivileged user" 2
expect_same "move as an unprivileged user: the JSON report" "$(printf '%s\n' \
    "could-not-open	$guarded/secret.exe" "not-removed	$guarded/readonly/stuck.exe" \
    "summary files=2 folders=2 infected=1 could_not_open=1 removed=0")" "$(json_report "$work/guarded.json" | LC_ALL=C sort)"
[ -e "$guarded/readonly/stuck.exe" ] || fail "move as an unprivileged user: the carrier is gone"
[ -z "$(ls -A "$work/guarded-q")" ] || fail "move as an unprivileged user: the quarantine holds $(ls -A "$work/guarded-q")"
as=()

# --- JSON: names that are not text ------------------------------------------
odd=$work/odd
mkdir -p "$odd"
bad_name=$'bad\xff\xfe name.exe'
tab_name=$'tab\tand "quote".vbs'
carrier_exe "$odd/$bad_name" 12
carrier_vbs "$odd/$tab_name" 13
carrier_exe "$odd/ünïcödé.exe" 14
run --silent -n "--json=$work/odd.json" "$odd"
expect_status "JSON with odd names" 1
expect_same "JSON with odd names" "$(printf '%s\n' "found	$odd/$bad_name" "found	$odd/$tab_name" "found	$odd/ünïcödé.exe" \
    "summary files=3 folders=1 infected=3 could_not_open=0 removed=0")" "$(json_report "$work/odd.json" | LC_ALL=C sort)"
grep -q '"path_base64"' "$work/odd.json" || fail "JSON with odd names: no path_base64 member"
[ "$(grep -c '_base64' "$work/odd.json")" -eq 1 ] || fail "JSON with odd names: path_base64 given for a UTF-8 name"

# JSON on standard output: nothing else is there; the listing goes to stderr.
run -n --json "$odd"
printf '%s\n' "$out" >"$work/stdout.json"
[ "$(json_report "$work/stdout.json" | tail -n 1)" = "summary files=3 folders=1 infected=3 could_not_open=0 removed=0" ] ||
    fail "JSON on standard output is not a report alone: $out"
[[ $err == *"ünïcödé.exe	found"*"carriers found, none removed (dry run)"* ]] || fail "JSON on standard output: no listing on stderr: $err"
run --json=/nonexistent/report.json "$odd"
expect_status "a JSON report that cannot be written" 2
[ -e "$odd/ünïcödé.exe" ] || fail "a JSON report that cannot be written: the scan ran"

# --- --exclude-dir ---------------------------------------------------------------
excl=$work/exclude
mkdir -p "$excl/keep" "$excl/cache" "$excl/a/.snapshot" "$excl/cachet"
for folder in keep cache a/.snapshot cachet; do carrier_exe "$excl/$folder/c.exe" 15; done
run --silent "--exclude-dir=cache" "--exclude-dir=.snap*" "$excl"
expect_status "--exclude-dir" 1
expect_same "--exclude-dir: what is left" "$excl/a/.snapshot/c.exe $excl/cache/c.exe" \
    "$(find "$excl" -name c.exe | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
run --silent "--exclude-dir=cache" "$excl/cache"
expect_status "--exclude-dir matching a named target" 1

# Patterns on names, on paths below each target and on absolute paths, for
# folders and for files; a pattern that left nothing out is said at the
# end. Each row: options | the carriers left | what stderr says.
make_exclusion_tree() {
    rm -rf "$excl" && mkdir -p "$excl/mail/sub" "$excl/mail/other" "$excl/sub" "$excl/keep"
    for c in mail/sub/c.exe mail/other/c.exe sub/c.exe keep/c.exe keep/d.exe; do carrier_exe "$excl/$c" 24; done
    carrier_vbs "$excl/keep/e.vbs" 25
}
while IFS='|' read -r what patterns left said; do
    read -r -a words <<<"$patterns"
    for jobs in 1 4; do
        make_exclusion_tree
        run --silent "--jobs=$jobs" "${words[@]//@/$excl}" "$excl"
        expect_same "$what, $jobs jobs: what is left" "$left" \
            "$(cd "$excl" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')"
        expect_same "$what, $jobs jobs: stderr" "$said" "$(printf "%s" "$err" | tr "\n" " ")"
    done
done <<EOF_CASES
a name|--exclude-dir=sub|mail/sub/c.exe sub/c.exe |
a path below the target|--exclude-dir=mail/sub|mail/sub/c.exe |
a path with a glob|--exclude-dir=mail/*|mail/other/c.exe mail/sub/c.exe |
an absolute path|--exclude-dir=@/mail/|mail/other/c.exe mail/sub/c.exe |
a file's name|--exclude=*.vbs --exclude=d.*|keep/d.exe keep/e.vbs |
patterns that match nothing|--exclude-dir=/elsewhere/mail --exclude-dir=mial --exclude=*.EXE --exclude=d.*|keep/d.exe |fixtarnel: --exclude-dir='/elsewhere/mail' matched nothing fixtarnel: --exclude-dir='mial' matched nothing fixtarnel: --exclude='*.EXE' matched nothing
EOF_CASES

# --- Other file systems: a mount namespace of this test's own --------------------
if unshare --mount true 2>/dev/null; then
    # -x: a tmpfs mounted inside the tree is left alone.
    mounted=$work/mounted
    mkdir -p "$mounted/mnt"
    carrier_exe "$work/template.exe" 16
    carrier_exe "$mounted/top.exe" 17
    result=$(unshare --mount bash -c '
        mount -t tmpfs tmpfs "$1/mnt" && cp "$3" "$1/mnt/inner.exe" || exit 99
        "$2" --silent -x "$1"; echo "with -x: $? $(ls "$1/mnt")"
        "$2" --silent "$1"; echo "without: $? $(ls "$1/mnt")"' - "$mounted" "$fixtarnel" "$work/template.exe")
    expect_same "-x" "$(printf '%s\n' "with -x: 1 inner.exe" "without: 1 ")" "$result"

    # --move to another file system: copied, flushed, the original removed;
    # a name already taken there is not replaced.
    across=$work/across
    mkdir -p "$across/tree" "$across/fs"
    carrier_exe "$across/tree/far.exe" 18
    far_sum=$(sha256sum <"$across/tree/far.exe")
    result=$(unshare --mount bash -c '
        mount -t tmpfs tmpfs "$1/fs" && mkdir -m 700 "$1/fs/q" && echo taken >"$1/fs/q/far.exe" || exit 99
        "$2" --silent "--move=$1/fs/q" "--json=$1/across.json" "$1/tree"; echo "status $?"
        cd "$1/fs/q" && for f in *; do
            case $f in *.json*) echo "a record";; *) echo "$(stat -c %a "$f") $(sha256sum <"$f")";; esac
        done' - "$across" "$fixtarnel")
    expect_same "move to another file system" "$(printf '%s\n' "status 1" "400 $far_sum" "a record" \
        "644 $(echo taken | sha256sum)" "a record")" "$result"
    [ -e "$across/tree/far.exe" ] && fail "move to another file system: the original is still there"
    [[ "$(json_report "$across/across.json" | head -n 1)" == "moved	$across/tree/far.exe	$across/fs/q/2"* ]] ||
        fail "move to another file system: JSON: $(cat "$across/across.json")"

    # ... and when the original cannot be removed, the copy goes again.
    if [ "$(id -u)" -eq 0 ]; then
        mkdir -p "$across/locked"
        carrier_exe "$across/locked/stuck.exe" 19
        chmod 555 "$across/locked"
        result=$(unshare --mount bash -c '
            mount -t tmpfs -o mode=755 tmpfs "$1/fs" && mkdir "$1/fs/q" && chown nobody "$1/fs/q" && chmod 700 "$1/fs/q" || exit 99
            setpriv --reuid=nobody --regid=nogroup --clear-groups "$2" "--move=$1/fs/q" "$1/locked" | grep -v infected | sed "s/ in [0-9.]* s:/ in T s:/"
            echo "status ${PIPESTATUS[0]} left: $(ls -A "$1/fs/q")"' - "$across" "$fixtarnel")
        expect_same "a failed move to another file system" "$(printf '%s\n' \
            "$across/locked/stuck.exe	could not be removed (Permission denied)" \
            "Scanned 1 file in 1 folder in T s: 0 carriers moved to $across/fs/q, 1 could not be removed, 0 unreadable." \
            "status 2 left: ")" "$result"
        [ -e "$across/locked/stuck.exe" ] || fail "a failed move to another file system: the carrier is gone"
    fi
else
    echo "note: no mount namespace here: -x and a quarantine on another file system not covered"
fi

finish "option"
