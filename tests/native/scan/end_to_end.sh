#!/bin/bash
# fixtarnel from the outside: exit statuses, messages, the report log, and
# what a scan leaves of a tree built here with forged carriers, near misses,
# links, a FIFO and files the scanning user may not read or delete.
#
#   end_to_end.sh FIXTARNEL FORGE_FILE
#
# FIXTARNEL_TEST_OPTIONS, if set, goes before the arguments of every run
# (CTest runs this script once more with --jobs=1).
set -u
read -r -a extra <<<"${FIXTARNEL_TEST_OPTIONS:-}"

forge=$2
. "$(dirname "$0")/../work_folder.sh" e2e "$1"
. "$(dirname "$0")/../../checks.sh"

# Runs fixtarnel (as the user in $as, if any); sets status, out and err.
# A scan that hangs, on a FIFO say, is cut off and shows as status 124.
as=()
run() {
    status=0
    timeout 20 "${as[@]}" "$fixtarnel" "${extra[@]}" "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

expect_status() {  # what, expected status
    [ "$status" -eq "$2" ] || fail "$1: exit status $status, expected $2 (stderr: $err)"
}

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }
carrier_vbs() { "$forge" "$1" 1224 "'I" 417f7abe "${2:-1}"; }

# Every entry under the folders given: type, path, link target, and the
# checksum of every file that can be read.
snapshot() {
    find "$@" -mindepth 1 -printf '%y %p -> %l\n' 2>/dev/null | LC_ALL=C sort
    find "$@" -type f -readable -exec sha256sum {} + 2>/dev/null | LC_ALL=C sort -k 2
}

# The log with its per-file lines sorted, since the order of the walk is
# the file system's; every byte is kept.
sorted_log() {
    local lines
    run_log "$1" >"$1.run"
    lines=$(wc -l <"$1.run")
    head -n 2 "$1.run"
    [ "$lines" -le 4 ] || sed -n "3,$((lines - 2))p" "$1.run" | LC_ALL=C sort
    tail -n 2 "$1.run"
}

expected_log() {  # infected, couldn't open, per-file lines...
    local infected=$1 unopened=$2
    shift 2
    printf 'Detection and Removal tool for Win32.Tarnel.A@mm\r\n\r\n'
    [ $# -eq 0 ] || printf '%s\r\n' "$@" | LC_ALL=C sort
    printf "Infected files          %d\r\nCouldn't open           %d\r\n" "$infected" "$unopened"
}

expect_log() {  # what, log, infected, couldn't open, per-file lines...
    local what=$1 log=$2
    shift 2
    if [ ! -f "$log" ]; then
        fail "$what: no log written"
    elif ! cmp -s <(sorted_log "$log") <(expected_log "$@"); then
        fail "$what: log differs"
        diff <(sorted_log "$log" | od -c) <(expected_log "$@" | od -c) >&2
    fi
}

# --- The tree -----------------------------------------------------------
tree=$work/share
outside=$work/outside
mkdir -p "$tree/Sub/Deeper" "$tree/near" "$outside"
printf 'Minutes of the meeting\n' >"$tree/readme.txt"
carrier_exe "$tree/top.exe" 1
carrier_exe "$tree/name with %s and %n.exe" 2
carrier_vbs "$tree/Sub/worm.vbs" 3
"$forge" "$tree/Sub/Deeper/mixed.bin" 1224 MZ 417f7abe 4  # either head, either size
"$forge" "$tree/Sub/Deeper/ReadOnly.exe" 12288 "'I" d3f3cd54 5
chmod 444 "$tree/Sub/Deeper/ReadOnly.exe"
carriers=("$tree/top.exe" "$tree/name with %s and %n.exe" "$tree/Sub/worm.vbs"
          "$tree/Sub/Deeper/mixed.bin" "$tree/Sub/Deeper/ReadOnly.exe")

# Near misses: each differs from a carrier in one property.
near=$tree/near
"$forge" "$near/short.exe" 12287 MZ d3f3cd54
"$forge" "$near/long.exe" 12289 MZ d3f3cd54
"$forge" "$near/short.vbs" 1223 "'I" 417f7abe
"$forge" "$near/long.vbs" 1225 "'I" 417f7abe
"$forge" "$near/reversed.exe" 12288 ZM d3f3cd54
"$forge" "$near/lower.exe" 12288 mz d3f3cd54
"$forge" "$near/reversed.vbs" 1224 "I'" 417f7abe
"$forge" "$near/other-sum.exe" 12288 MZ 417f7abe
"$forge" "$near/other-sum.vbs" 1224 "'I" d3f3cd54
carrier_exe "$near/flipped.exe" 6
printf '\x00' | dd of="$near/flipped.exe" bs=1 seek=6000 conv=notrunc status=none
carrier_exe "$work/unflipped" 6
cmp -s "$near/flipped.exe" "$work/unflipped" &&
    printf '\x01' | dd of="$near/flipped.exe" bs=1 seek=6000 conv=notrunc status=none
: >"$near/empty"
printf M >"$near/one-byte"

# What the walk must neither follow, nor open, nor delete.
carrier_exe "$outside/carrier.exe" 7
ln -s "$outside" "$tree/link-to-outside"
ln -s "$outside/carrier.exe" "$tree/link-to-carrier.exe"
mkfifo "$tree/fifo"

# --- The command line: errors touch nothing -----------------------------
before=$(snapshot "$tree" "$outside")
expect_error() {  # what, message on stderr, arguments...
    local what=$1 message=$2
    shift 2
    run "$@"
    expect_status "$what" 2
    [[ $err == *"$message"* ]] || fail "$what: stderr lacks '$message': $err"
    [ -z "$out" ] || fail "$what: wrote to stdout: $out"
}
expect_error "unknown option" $'unrecognized option \'--bogus\'\nTry \'fixtarnel --help\'' --silent --bogus "$tree"
expect_error "unknown short option" "invalid option -- 's'" -s "$tree"
expect_error "argument to an option that takes none" "option '--silent' doesn't allow an argument" --silent=yes "$tree"
expect_error "option without its argument" "option '--move' requires an argument" "$tree" --move
expect_error "no target" "missing file or folder to scan" --silent
expect_error "target is a FIFO" "neither a folder nor a regular file" --silent "$tree/fifo"
expect_error "target is a link to a file" "a symbolic link to a file" --silent "$tree/link-to-carrier.exe"
expect_error "--jo, the start of two options" "option '--jo' is ambiguous; possibilities: '--jobs' '--journal'" --jo=2 "$tree"
expect_error "--excl, the start of --exclude and --exclude-dir" "option '--excl' is ambiguous" --excl=x "$tree"
expect_error "log cannot be created" "cannot write the log" --silent "--log=$work/missing/report.txt" "$tree"
expect_error "empty log path" "cannot write the log" --silent --log= "$tree"
[ "$(snapshot "$tree" "$outside")" == "$before" ] || fail "a rejected command line changed the tree"

for help in -h --help; do
    run "$help"
    expect_status "$help" 0
    [[ $out == "Usage: fixtarnel"* ]] || fail "$help: no usage on stdout: $out"
    [ -z "$err" ] || fail "$help: wrote to stderr: $err"
done
run --version
expect_status "--version" 0
[[ $out =~ ^fixtarnel\ [0-9]+\.[0-9]+ ]] || fail "--version printed: $out"

# --- The scan -----------------------------------------------------------
# Trace the opens where the system lets us, to see that the FIFO and the
# links are never opened.
trace=()
strace -o /dev/null true 2>/dev/null && trace=(strace -f -e trace=open,openat -o "$work/trace")
before=$(snapshot "$tree" "$outside")
status=0
timeout 20 "${trace[@]}" "$fixtarnel" "${extra[@]}" --silent "--log=$work/report.txt" "$tree" >"$work/out" 2>"$work/err" ||
    status=$?
err=$(cat "$work/err")
expect_status "scan with carriers" 1
[ -s "$work/out" ] && fail "the scan wrote to stdout"
expect_log "scan with carriers" "$work/report.txt" 5 0 \
    "$tree/top.exe    DELETED" "$tree/name with %s and %n.exe    DELETED" "$tree/Sub/worm.vbs    DELETED" \
    "$tree/Sub/Deeper/mixed.bin    DELETED" "$tree/Sub/Deeper/ReadOnly.exe    DELETED"
for carrier in "${carriers[@]}"; do
    [ -e "$carrier" ] && fail "carrier left: $carrier"
done
# Everything else, the link targets included, is exactly as it was.
left=$(snapshot "$tree" "$outside")
expected_left=$(grep -v -F -e "${carriers[0]}" -e "${carriers[1]}" -e "${carriers[2]}" -e "${carriers[3]}" \
    -e "${carriers[4]}" <<<"$before")
[ "$left" == "$expected_left" ] || {
    fail "the scan changed more than the carriers"
    diff <(echo "$expected_left") <(echo "$left") >&2
}
if [ ${#trace[@]} -gt 0 ]; then
    grep -E '"[^"]*(fifo|link-to-outside|link-to-carrier\.exe|outside)"' "$work/trace" >&2 &&
        fail "the scan opened a FIFO or a link"
else
    echo "note: strace cannot run here; the FIFO and the links were checked by their outcome only"
fi

# A tree without carriers: exit 0, the run added after what the log held,
# no closing sentence, and a trailing slash on the target adds none to the
# paths.
echo "an earlier run" >"$work/clean.txt"
run --silent "--log=$work/clean.txt" "$near/"
expect_status "scan without carriers" 0
[ "$(head -n 1 "$work/clean.txt")" = "an earlier run" ] || fail "scan without carriers: the log's earlier runs are gone"
sed 1d "$work/clean.txt" >"$work/clean-run.txt"
expect_log "scan without carriers" "$work/clean-run.txt" 0 0

# A log cut short, on a full disk say, is an error: the scan runs to its
# end, and the report that was asked for is missing.
if [ -w /dev/full ]; then
    run --silent --log=/dev/full "$near"
    expect_status "log on a full disk" 2
    [[ $err == *"cannot write the log '/dev/full': No space left on device"* ]] ||
        fail "log on a full disk: stderr: $err"
fi

# The harmless test samples are written where asked, and a scan treats
# them exactly like carriers.
samples=$work/samples
mkdir "$samples"
run --write-test-samples "$samples"
expect_status "writing the test samples" 0
[ "$(stat -c '%n %s' "$samples"/* | sed "s|$samples/||")" == $'fixtarnel-test-sample.exe 12288\nfixtarnel-test-sample.vbs 1224' ] ||
    fail "the test samples do not have their names and sizes"
grep -q "harmless" "$samples/fixtarnel-test-sample.vbs" || fail "the script sample does not say what it is"
run --silent "--log=$work/samples.txt" "$samples"
expect_status "scan of the test samples" 1
expect_log "scan of the test samples" "$work/samples.txt" 2 0 \
    "$samples/fixtarnel-test-sample.exe    DELETED" "$samples/fixtarnel-test-sample.vbs    DELETED"
expect_error "test samples into a missing folder" "cannot write" --write-test-samples "$work/missing"
# What already stands at a sample's name is not written through: a link
# may point anywhere, and a FIFO would block the write.
planted=$work/planted
mkdir "$planted"
echo precious >"$work/precious"
ln -s "$work/precious" "$planted/fixtarnel-test-sample.exe"
expect_error "a link at a sample's name" "symbolic links" --write-test-samples "$planted"
[ "$(cat "$work/precious")" = precious ] || fail "writing the test samples went through a link"
rm "$planted/fixtarnel-test-sample.exe"
mkfifo "$planted/fixtarnel-test-sample.exe"
expect_error "a FIFO at a sample's name" "cannot write" --write-test-samples "$planted"

# --- As a user who may not read or delete everything --------------------
# CI runs as root, who reads everything; the unprivileged user finds an
# unreadable file, an unreadable folder and a folder it cannot change.
guarded=$work/guarded
mkdir -p "$guarded/locked" "$guarded/readonly" "$work/logs"
# The log goes into a folder of the scanning user's own: one that others
# may write is refused.
[ "$(id -u)" -eq 0 ] && chown nobody "$work/logs"
printf 'hello\n' >"$guarded/readme.txt"
carrier_exe "$guarded/secret.exe" 8
chmod 000 "$guarded/secret.exe"
# Of no carrier's size: judged by its size alone, so not unreadable.
printf 'salaries\n' >"$guarded/private.txt"
chmod 000 "$guarded/private.txt"
carrier_exe "$guarded/locked/hidden.exe" 9
chmod 000 "$guarded/locked"
carrier_vbs "$guarded/readonly/stuck.vbs" 10
chmod 555 "$guarded/readonly"

if [ "$(id -u)" -eq 0 ]; then
    as=("${as_nobody[@]}")
    "${as[@]}" test -x "$fixtarnel" || fail "user nobody cannot reach $work; set TMPDIR to a folder it can"
fi
before=$(snapshot "$guarded")
run --silent "--log=$work/logs/guarded.txt" "$guarded"
# What could not be read or removed is listed and counted, the folder
# that cannot be listed as well, and makes the scan a failure.
expect_status "scan as an unprivileged user" 2
expect_log "scan as an unprivileged user" "$work/logs/guarded.txt" 1 2 \
    "$guarded/secret.exe    FAILED TO OPEN" "$guarded/locked    FAILED TO OPEN" \
    "$guarded/readonly/stuck.vbs    NOT REMOVED"
[ "$(snapshot "$guarded")" == "$before" ] || fail "the unprivileged scan changed the tree"

expect_error "unreadable target" "Permission denied" --silent "$guarded/locked"
as=()

finish end-to-end
