#!/bin/bash
# The guard (--watch) from the outside, as root: carriers written or moved
# in by other processes disappear, near misses and everything outside the
# watched folder stay, a folder swapped for a link while its events wait
# leads nowhere, lost events bring a new scan, SIGTERM and SIGINT end it
# with status 0, and without the right it refuses with status 2.
#
#   watch_test.sh FIXTARNEL FORGE_FILE
set -u
forge=$2
here=$(dirname "$0")
. "$here/work_folder.sh" watch "$1"
. "$here/../checks.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "the guard needs root; skipped"
    exit 0
fi

# Every guard started here is stopped however the script ends.
guards=()
trap 'for pid in "${guards[@]}"; do kill -KILL "$pid" 2>/dev/null; done; chmod -R u+rwX "$work"; rm -rf "$work"' EXIT

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }
carrier_vbs() { "$forge" "$1" 1224 "'I" 417f7abe "${2:-1}"; }

# wait_until WHAT COMMAND...: polls COMMAND for up to 10 s.
wait_until() {
    local what=$1 tries
    shift
    for ((tries = 0; tries < 500; tries++)); do
        "$@" && return 0
        sleep 0.02
    done
    fail "timed out waiting for $what"
    return 1
}
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

# start_guard NAME OPTION... FOLDER...: runs a guard with its standard
# output in $work/NAME.out and standard error in $work/NAME.err, and waits
# until it is watching and has ended its first scan (it then sleeps in
# poll, which a scan never does; a kernel that hides where a process
# sleeps says 0); its process is $guard.
start_guard() {
    local name=$1
    shift
    out=$work/$name.out err=$work/$name.err
    "$fixtarnel" --watch "$@" >"$out" 2>"$err" &
    guard=$!
    guards+=("$guard")
    wait_until "the guard $name to watch" grep -qs 'watching' "$err"
    wait_until "the guard $name to end its first scan" asleep_in_poll
}
asleep_in_poll() {
    local where
    where=$(cat "/proc/$guard/wchan" 2>/dev/null)
    [[ $where == *poll* || $where == 0 ]]
}

# stop_guard [SIGNAL]: sends SIGTERM (or SIGNAL) and expects the guard gone
# within a second; sets $status.
stop_guard() {
    local tries
    kill -"${1:-TERM}" "$guard"
    for ((tries = 0; tries < 50; tries++)); do
        kill -0 "$guard" 2>/dev/null || break
        sleep 0.02
    done
    kill -0 "$guard" 2>/dev/null && fail "the guard is still running a second after SIG${1:-TERM}"
    wait "$guard"
    status=$?
}

# settle FOLDER: writes a carrier into FOLDER and waits for it to go. The
# kernel reports events in order, so everything written before it has been
# judged by then.
sentinel=0
settle() {
    sentinel=$((sentinel + 1))
    carrier_exe "$1/sentinel-$sentinel.exe" "$sentinel"
    wait_until "the sentinel in $1 to go" gone "$1/sentinel-$sentinel.exe"
}

guarded=$work/guarded
outside=$work/outside
mkdir -p "$guarded" "$outside"

# --- What appears under the folder, and what stays -------------------------
carrier_exe "$guarded/at-start.exe" 2
"$forge" "$guarded/near-at-start.exe" 12288 MZ d3f3cd55
start_guard main --json "$guarded"
[ "$(head -n 1 "$err")" == "fixtarnel: watching 1 folder" ] || fail "the first line on stderr: $(head -n 1 "$err")"
wait_until "the carrier there at the start to go" gone "$guarded/at-start.exe"

mkdir -p "$guarded/new/deeper/deepest"
carrier_exe "$guarded/new/deeper/deepest/nested.exe" 3
carrier_vbs "$guarded/new/script.vbs" 4
wait_until "carriers in new nested folders to go" gone "$guarded/new/deeper/deepest/nested.exe"
wait_until "a script carrier to go" gone "$guarded/new/script.vbs"

carrier_vbs "$outside/renamed.tmp" 5
mv "$outside/renamed.tmp" "$guarded/new/renamed.vbs"
wait_until "a carrier renamed in from outside to go" gone "$guarded/new/renamed.vbs"

# A folder moved in whole is scanned whole.
mkdir -p "$outside/bundle/inner"
carrier_exe "$outside/bundle/inner/bundled.exe" 6
mv "$outside/bundle" "$guarded/bundle"
wait_until "a carrier in a folder moved in to go" gone "$guarded/bundle/inner/bundled.exe"

# Near misses, a carrier outside on the same file system, and one written
# through a link that leads outside.
"$forge" "$guarded/near-sum.exe" 12288 MZ d3f3cd55
"$forge" "$guarded/near-size.exe" 12289 MZ d3f3cd54
"$forge" "$guarded/near-head.exe" 12288 ZM d3f3cd54
carrier_exe "$outside/outside.exe" 7
mkdir "$outside/linked"
ln -s "$outside/linked" "$guarded/link"
carrier_exe "$guarded/link/through-link.exe" 8
settle "$guarded"
for kept in "$guarded/near-at-start.exe" "$guarded/near-sum.exe" "$guarded/near-size.exe" \
            "$guarded/near-head.exe" "$outside/outside.exe" "$outside/linked/through-link.exe"; do
    [ -e "$kept" ] || fail "${kept#"$work"/} was removed"
done

# A file still being written is judged as it is; its last close counts.
exec {slow}>"$guarded/slow.exe"
head -c 6000 "$work/fixtarnel" >&"$slow"
settle "$guarded"
[ -e "$guarded/slow.exe" ] || fail "a file being written was removed"
exec {slow}>&-
carrier_exe "$work/whole.exe" 9
cat "$work/whole.exe" >"$guarded/slow.exe"
wait_until "a file that became a carrier at its last close to go" gone "$guarded/slow.exe"

# --- A folder swapped for a link while its events wait -----------------------
# The guard is held while a carrier is written into a folder that is then
# moved out and replaced by a link to a folder outside holding a carrier of
# the same name. Neither may go, even though the guard has met that folder
# before. A folder moved within the watched folder is followed: its
# carrier goes.
mkdir -p "$guarded/swapped" "$guarded/shifted" "$outside/target"
carrier_exe "$guarded/swapped/earlier.exe" 10
wait_until "a carrier in the folder to be swapped to go" gone "$guarded/swapped/earlier.exe"
kill -STOP "$guard"
carrier_exe "$guarded/swapped/held.exe" 10
carrier_exe "$guarded/shifted/held.exe" 11
mv "$guarded/swapped" "$outside/moved-out"
carrier_exe "$outside/target/held.exe" 12
ln -s "$outside/target" "$guarded/swapped"
mv "$guarded/shifted" "$guarded/shifted-within"
kill -CONT "$guard"
settle "$guarded"
[ -e "$outside/moved-out/held.exe" ] || fail "a carrier in a folder moved out was removed"
[ -e "$outside/target/held.exe" ] || fail "a carrier behind the link swapped in was removed"
wait_until "a carrier in a folder moved within to go" gone "$guarded/shifted-within/held.exe"

stop_guard TERM
[ "$status" -eq 0 ] || fail "SIGTERM: exit status $status, expected 0 (stderr: $(cat "$err"))"
report=$(python3 "$here/read_json_report.py" "$out" 2>&1)
for carrier in at-start.exe new/deeper/deepest/nested.exe new/script.vbs new/renamed.vbs \
               bundle/inner/bundled.exe shifted-within/held.exe slow.exe; do
    grep -qxF "deleted	$guarded/$carrier" <<<"$report" || fail "the JSON report lacks $carrier: $report"
done
grep -Fq "near" <<<"$report" && fail "the JSON report names a near miss: $report"
grep -Fq "$outside" <<<"$report" && fail "the JSON report names a file outside: $report"
grep -q '^summary .*infected=' <<<"$report" || fail "the JSON report has no summary: $report"
grep -q '"stopped_by":"SIGTERM"' "$out" || fail "the summary does not say SIGTERM stopped the guard"
# The JSON report took standard output, so the rows went to stderr, each
# after the time.
time='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}'
grep -qP "^$time\t\Q$guarded/new/deeper/deepest/nested.exe\E\tinfected Win32\.Tarnel\.A@mm$" "$err" &&
    grep -qP "^$time\t\Q$guarded/new/deeper/deepest/nested.exe\E\tdeleted, (written by|writer unknown)" "$err" ||
    fail "no timed rows for a carrier: $(cat "$err")"

# --- Each way to deal with a carrier --------------------------------------------
# --dry-run leaves it and reports it at each close; --move puts it in a
# quarantine inside the watched folder, whose own arrivals are never judged
# again; --exclude-dir leaves the folders it names; SIGINT ends it too.
rm -rf "$guarded"/*
start_guard dry -n --silent --log="$work/dry.log" --json="$work/dry.json" "$guarded"
carrier_exe "$guarded/dry.exe" 13
wait_until "the dry run to report its carrier" grep -q '"action":"found"' "$work/dry.json"
grep -qF "$guarded/dry.exe    FOUND" "$work/dry.log" || fail "--dry-run: the log does not have the finding as it comes"
stop_guard INT
[ "$status" -eq 0 ] || fail "SIGINT: exit status $status, expected 0"
[ -e "$guarded/dry.exe" ] || fail "--dry-run: the carrier was removed"
tr -d '\r' <"$work/dry.log" | grep -q "^Infected files  *1$" || fail "--dry-run: the log has no totals: $(cat "$work/dry.log")"
grep -q '"stopped_by":"SIGINT"' "$work/dry.json" || fail "the summary does not say SIGINT stopped the guard"
[ ! -s "$out" ] || fail "--silent: rows on standard output: $(cat "$out")"

rm -rf "$guarded"/*
start_guard move --move="$guarded/quarantine" --exclude-dir='keep*' "$guarded"
mkdir "$guarded/keep.d"
carrier_exe "$guarded/keep.d/kept.exe" 14
carrier_exe "$guarded/moved.exe" 15
settle "$guarded"
stop_guard
[ -e "$guarded/keep.d/kept.exe" ] || fail "--exclude-dir: a carrier in an excluded folder was removed"
gone "$guarded/moved.exe" || fail "--move: the carrier is still in place"
quarantined=$(cd "$guarded/quarantine" && ls | LC_ALL=C sort | tr '\n' ' ')
[ "$quarantined" == "moved.exe sentinel-$sentinel.exe " ] || fail "--move: the quarantine holds $quarantined"
grep -qP "^$time\t\Q$guarded/moved.exe\E\tmoved to \Q$guarded/quarantine/moved.exe\E, (written by|writer unknown)" "$out" ||
    fail "--move: no timed row: $(cat "$out")"
grep -Fq "quarantine/moved.exe	infected" "$out" && fail "--move: the quarantine's own arrivals were judged: $(cat "$out")"

# --- Two folders on two file systems ----------------------------------------------
# In a mount namespace of the test's own, a tmpfs beside the folder on
# disk: one guard marks both file systems, and tells their events apart.
if unshare --mount true 2>/dev/null; then
    rm -rf "$guarded"/*
    mkdir "$work/tmpfs"
    carrier_exe "$work/template.exe" 18
    result=$(unshare --mount bash -c '
        fixtarnel=$1 disk=$2 memory=$3 template=$4
        mount -t tmpfs tmpfs "$memory" || exit 99
        "$fixtarnel" --watch "$disk" "$memory" >"$memory.out" 2>"$memory.err" &
        guard=$!
        trap "kill -KILL $guard 2>/dev/null" EXIT
        for ((i = 0; i < 500; i++)); do grep -q watching "$memory.err" && break; sleep 0.02; done
        mkdir "$memory/sub"
        cp "$template" "$memory/sub/in-memory.exe"
        cp "$template" "$disk/on-disk.exe"
        for ((i = 0; i < 500; i++)); do [ ! -e "$memory/sub/in-memory.exe" ] && [ ! -e "$disk/on-disk.exe" ] && break; sleep 0.02; done
        kill -TERM $guard
        wait $guard
        echo "status $? $(head -n 1 "$memory.err") left:$(ls "$memory/sub")$(ls "$disk")"' \
        - "$fixtarnel" "$guarded" "$work/tmpfs" "$work/template.exe")
    [ "$result" == "status 0 fixtarnel: watching 2 folders left:" ] || fail "two file systems: $result"
else
    echo "no mount namespace here: the guard of two file systems is not tried"
fi

# --- Lost events: a new scan ----------------------------------------------------
# While the guard is held, more files are written than the kernel queues,
# then a carrier whose event is dropped: only the scan after the overflow
# finds it.
queue=$(cat /proc/sys/fs/fanotify/max_queued_events 2>/dev/null || echo 16384)
if [ "$queue" -le 100000 ]; then
    rm -rf "$guarded"/*
    mkdir "$guarded/flood"
    start_guard overflow "$guarded"
    kill -STOP "$guard"
    (cd "$guarded/flood" && seq 1 $((queue + 100)) | xargs touch)
    carrier_exe "$guarded/after-flood.exe" 16
    kill -CONT "$guard"
    wait_until "the carrier whose event was dropped to go" gone "$guarded/after-flood.exe"
    grep -q 'dropped events.*scanning the watched folders again' "$err" || fail "lost events are not reported: $(cat "$err")"
    stop_guard
    [ "$status" -eq 0 ] || fail "after an overflow: exit status $status"
else
    echo "the kernel queues $queue events: the overflow is not tried"
fi

# --- Refusals ------------------------------------------------------------------
# Without the right to watch, nothing is touched: the carrier there stays.
rm -rf "$guarded"/*
carrier_exe "$guarded/untouched.exe" 17
chmod 755 "$guarded"
for how in "setpriv --inh-caps=-all --bounding-set=-sys_admin" "${as_nobody[*]}"; do
    read -r -a runner <<<"$how"
    status=0
    timeout 20 "${runner[@]}" "$fixtarnel" --watch "$guarded" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "$how: exit status $status, expected 2"
    grep -q "not allowed.*CAP_SYS_ADMIN" "$work/refused.err" || fail "$how: stderr: $(cat "$work/refused.err")"
done
[ -e "$guarded/untouched.exe" ] || fail "a guard without the right removed a carrier"
status=0
"$fixtarnel" --watch "$guarded/untouched.exe" 2>"$work/file.err" || status=$?
[ "$status" -eq 2 ] && grep -q "not a folder" "$work/file.err" || fail "a file to watch: status $status, $(cat "$work/file.err")"

finish watch
