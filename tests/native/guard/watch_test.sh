#!/bin/bash
# The guard (--watch) from the outside, as root: carriers written or moved
# in by other processes disappear, near misses and everything outside the
# watched folder stay, a folder swapped for a link while its events wait
# leads nowhere, lost events bring a new scan, SIGTERM and SIGINT end it
# with status 0, and without the right it refuses with status 2.
#
#   watch_test.sh FIXTARNEL FORGE_FILE
set -u
if [ "$(id -u)" -ne 0 ]; then
    echo "the guard needs root; skipped"
    exit 0
fi
# In a mount namespace of its own, for the tmpfs of the renaming loop below.
if [ -z "${WATCH_TEST_INSIDE:-}" ]; then
    exec env WATCH_TEST_INSIDE=1 unshare --mount --propagation private bash "$0" "$@"
fi
forge=$2
here=$(dirname "$0")
. "$here/../work_folder.sh" watch "$1"
. "$here/../../checks.sh"

# Every guard runs as the first process of a process namespace of its own,
# under a launcher that takes it along when it dies, even by SIGKILL.
launch=(unshare --pid --fork --kill-child)
launchers=()
trap 'for pid in "${launchers[@]}"; do kill -KILL "$pid" 2>/dev/null; done; umount -l "$work/drops" 2>/dev/null; chmod -R u+rwX "$work"; rm -rf "$work"' EXIT

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }
carrier_vbs() { "$forge" "$1" 1224 "'I" 417f7abe "${2:-1}"; }

gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

# start_guard NAME OPTION... FOLDER...: runs a guard with its standard
# output in $work/NAME.out and standard error in $work/NAME.err, and waits
# until it is watching and has ended its first scan (it then sleeps in
# poll, which a scan never does; a kernel that hides where a process
# sleeps says 0); its process is $guard, its launcher's $launcher.
start_guard() {
    local name=$1
    shift
    out=$work/$name.out err=$work/$name.err
    "${launch[@]}" "$fixtarnel" --watch "$@" >"$out" 2>"$err" &
    launcher=$!
    launchers+=("$launcher")
    wait_until "the guard $name to start" guard_started
    wait_until "the guard $name to watch" grep -qs 'watching' "$err"
    wait_until "the guard $name to end its first scan" asleep_in_poll
}
guard_started() {
    guard=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null)
    guard=${guard%% *}
    [ -n "$guard" ]
}
asleep_in_poll() {
    local where
    where=$(cat "/proc/$guard/wchan" 2>/dev/null)
    [[ $where == *poll* || $where == 0 ]]
}

# hold_guard: stops the guard and waits until it is stopped, so that what
# follows happens while it cannot act.
hold_guard() {
    kill -STOP "$guard"
    wait_until "the guard to stop" held
}
held() {  # every thread of the guard stopped
    local task
    for task in /proc/"$guard"/task/*/stat; do
        [ "$(cut -d ' ' -f 3 "$task" 2>/dev/null)" = T ] || return 1
    done
}

# stop_guard [SIGNAL]: sends SIGTERM (or SIGNAL) and expects the guard gone
# within a second; sets $status.
stop_guard() {
    kill -"${1:-TERM}" "$guard"
    await_end "SIG${1:-TERM}"
}
# await_end WHAT: expects the guard gone within a second of WHAT; sets
# $status to its exit status.
await_end() {
    local start=${EPOCHREALTIME/./} tries
    for ((tries = 0; tries < 250; tries++)); do
        kill -0 "$guard" 2>/dev/null || break
        sleep 0.02
    done
    (( ${EPOCHREALTIME/./} - start <= 1000000 )) || fail "the guard still ran $(( (${EPOCHREALTIME/./} - start) / 1000 )) ms after $1"
    kill -0 "$guard" 2>/dev/null && kill -KILL "$launcher"
    wait "$launcher"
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
start=$EPOCHREALTIME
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
hold_guard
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
report=$(python3 "$here/../read_json_report.py" "$out" 2>&1)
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
# --dry-run leaves it and reports it at each close that changed it, once
# even when its name's arrival and its close are read apart (the guard
# held until the writer has written it whole, and let go while the writer
# keeps it open a second); --move
# puts it in a quarantine inside the watched folder, whose own arrivals
# are never judged again; --exclude-dir leaves the folders it names; SIGINT
# ends it too.
rm -rf "$guarded"/*
carrier_exe "$work/slow-template.exe" 16
start_guard dry -n --silent --log="$work/dry.log" --json="$work/dry.json" "$guarded"
carrier_exe "$guarded/dry.exe" 13
wait_until "the dry run to report its carrier" grep -q '"action":"found"' "$work/dry.json"
grep -qF "$guarded/dry.exe    FOUND" "$work/dry.log" || fail "--dry-run: the log does not have the finding as it comes"
hold_guard
bash -c 'exec 3>"$1"; cat "$2" >&3; sleep 1; exec 3>&-' - "$guarded/slow.exe" "$work/slow-template.exe" &
writer=$!
whole() { [ "$(stat -c %s "$guarded/slow.exe" 2>/dev/null)" = "$(stat -c %s "$work/slow-template.exe")" ]; }
wait_until "the slow writer to have written its carrier" whole
kill -CONT "$guard"
wait "$writer"
cp "$work/slow-template.exe" "$guarded/slow.exe"
reported() { [ "$(grep -c '"action":"found"' "$work/dry.json")" -ge "$1" ]; }
wait_until "the rewritten carrier to be reported" reported 3
sleep 0.5  # time enough for a report too many
stop_guard INT
[ "$status" -eq 0 ] || fail "SIGINT: exit status $status, expected 0"
[ -e "$guarded/dry.exe" ] || fail "--dry-run: the carrier was removed"
[ "$(grep -c "$guarded/slow.exe    FOUND" "$work/dry.log")" -eq 2 ] ||
    fail "--dry-run: a carrier kept open, then rewritten, is not reported twice: $(cat "$work/dry.log")"
tr -d '\r' <"$work/dry.log" | grep -q "^Infected files  *3$" || fail "--dry-run: the log has no totals: $(cat "$work/dry.log")"
grep -q '"stopped_by":"SIGINT"' "$work/dry.json" || fail "the summary does not say SIGINT stopped the guard"
# Stopped as a guard should be, with status 0: the summary agrees.
grep -q '"action":"scan-summary","outcome":"success","dataset":"fixtarnel.watch"' "$work/dry.json" ||
    fail "a guard stopped by SIGINT: the summary is no success of the guard: $(tail -n 1 "$work/dry.json")"
[ ! -s "$out" ] || fail "--silent: rows on standard output: $(cat "$out")"

rm -rf "$guarded"/*
start_guard move --move="$guarded/quarantine" --exclude-dir='keep*' --exclude-dir='mail/sub' "$guarded"
mkdir -p "$guarded/keep.d" "$guarded/mail/sub" "$guarded/other/sub"
carrier_exe "$guarded/keep.d/kept.exe" 14
carrier_exe "$guarded/mail/sub/kept.exe" 19
carrier_exe "$guarded/other/sub/taken.exe" 20
carrier_exe "$guarded/moved.exe" 15
settle "$guarded"
stop_guard
[ -e "$guarded/keep.d/kept.exe" ] || fail "--exclude-dir: a carrier in an excluded folder was removed"
# A pattern with a '/' names a path below the watched folder, for the
# guard's arrivals as for its scans.
[ -e "$guarded/mail/sub/kept.exe" ] || fail "--exclude-dir=mail/sub: a carrier arriving in it was removed"
gone "$guarded/other/sub/taken.exe" || fail "--exclude-dir=mail/sub: a carrier in other/sub was left"
gone "$guarded/moved.exe" || fail "--move: the carrier is still in place"
quarantined=$("$fixtarnel" --list-quarantine="$guarded/quarantine" | cut -f4 | LC_ALL=C sort | tr '\n' ' ')
[ "$quarantined" == "$guarded/moved.exe $guarded/other/sub/taken.exe $guarded/sentinel-$sentinel.exe " ] || fail "--move: the quarantine holds $quarantined"
grep -qP "^$time\t\Q$guarded/moved.exe\E\tmoved to \Q$guarded/quarantine/\E\d{8}T[\d.]{13}Z-[\da-f]{6}, (written by|writer unknown)" "$out" ||
    fail "--move: no timed row: $(cat "$out")"
grep -Pq "quarantine/[^\t]*\tinfected" "$out" && fail "--move: the quarantine's own arrivals were judged: $(cat "$out")"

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
        unshare --pid --fork --kill-child "$fixtarnel" --watch "$disk" "$memory" >"$memory.out" 2>"$memory.err" &
        launcher=$!
        trap "kill -KILL $launcher 2>/dev/null" EXIT
        for ((i = 0; i < 500; i++)); do grep -qs watching "$memory.err" && break; sleep 0.02; done
        mkdir "$memory/sub"
        cp "$template" "$memory/sub/in-memory.exe"
        cp "$template" "$disk/on-disk.exe"
        for ((i = 0; i < 500; i++)); do [ ! -e "$memory/sub/in-memory.exe" ] && [ ! -e "$disk/on-disk.exe" ] && break; sleep 0.02; done
        kill -TERM $(cat /proc/$launcher/task/$launcher/children)
        wait $launcher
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
    hold_guard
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

# --- The watched folder moves, its old name leads elsewhere, then it goes --------
# The folder is renamed and a link to another folder takes its old name,
# in a folder others may write. The guard follows the folder it holds and
# says so once, and says once that it does not follow the link; lost
# events bring a scan of that folder, never of what the old name now leads
# to; removing the folder ends the guard with status 2 within a second.
queue=$(cat /proc/sys/fs/fanotify/max_queued_events 2>/dev/null || echo 16384)
flood() {  # flood FOLDER: more new files than the kernel queues events
    mkdir -p "$1"
    (cd "$1" && seq 1 $((queue + 2000)) | xargs touch)
}
mkdir -m 0777 "$work/open"
share=$work/open/share elsewhere=$work/elsewhere
mkdir "$share" "$elsewhere"
start_guard moved "$share"
mv "$share" "$share.old"
ln -s "$elsewhere" "$share"
carrier_exe "$elsewhere/relinked.exe" 20
carrier_exe "$share.old/followed.exe" 21
wait_until "a carrier written into the renamed folder to go" gone "$share.old/followed.exe"
[ "$(grep -c 'is now at' "$err")" -eq 1 ] && grep -qF "the watched folder '$share' is now at '$share.old'; watching it there" "$err" ||
    fail "the move is not told once: $(cat "$err")"
if [ "$queue" -le 100000 ]; then
    hold_guard
    flood "$work/busy"
    carrier_exe "$share.old/missed.exe" 22
    kill -CONT "$guard"
    wait_until "the carrier whose event was dropped to go" gone "$share.old/missed.exe"
    grep -q 'dropped events' "$err" || fail "no overflow was forced: $(cat "$err")"
    rm -rf "$work/busy"
fi
[ -e "$elsewhere/relinked.exe" ] || fail "a carrier where the old name now leads was removed"
[ "$(grep -c 'not watching what now stands at' "$err")" -eq 1 ] &&
    grep -qxF "fixtarnel: not watching what now stands at '$share': it is a link, in a folder others may write" "$err" ||
    fail "the link at the old name is not refused once: $(cat "$err")"
grep -qF "$share/" "$out" && fail "reported under the old name: $(cat "$out")"
grep -qF "$share.old/followed.exe" "$out" || fail "the carrier in the moved folder is not reported there: $(cat "$out")"
rm -rf "$share.old"
await_end "its folder was removed"
[ "$status" -eq 2 ] || fail "a removed folder: exit status $status, expected 2"
grep -qF "fixtarnel: cannot watch '$share.old' any longer: it was removed" "$err" || fail "the removal is not told: $(cat "$err")"
rm -rf "$work/open" "$elsewhere"

# A parent of the watched folder renamed is followed the same way.
mkdir -p "$work/parent/share"
start_guard parent "$work/parent/share"
mv "$work/parent" "$work/parent.new"
carrier_exe "$work/parent.new/share/under-renamed-parent.exe" 23
wait_until "a carrier under a renamed parent to go" gone "$work/parent.new/share/under-renamed-parent.exe"
stop_guard
grep -qF "'$work/parent/share' is now at '$work/parent.new/share'" "$err" || fail "a renamed parent: $(cat "$err")"
rm -rf "$work/parent.new"

# --- Renamed away, and made anew -------------------------------------------------
# A user who may write the parent of the watched folder renames it and makes
# a new folder of that name, once and then in a loop: the guard follows
# each folder moved away and guards each new one, even one renamed away
# before the guard could look, saying so, and the carriers written into
# any of them go.
# The guard hears the whole file system of the folders it watches: on a
# tmpfs of their own, what other tests write meanwhile (thousands of files
# while the guard is held) cannot overflow its queue, whose loss would hide
# the folders renamed away unseen.
mkdir -m 0777 "$work/drops"
mount -t tmpfs -o mode=0777 tmpfs "$work/drops" || fail "no tmpfs of the test's own"
drop=$work/drops/drop
mkdir "$drop"
carrier_exe "$work/template.exe" 42
chmod 644 "$work/template.exe"
start_guard renewed "$drop"
"${as_nobody[@]}" bash -c 'mv "$1" "$1.old" && mkdir "$1" && cp "$2" "$1/anew.exe"' - "$drop" "$work/template.exe"
wait_until "a carrier in the folder made anew to go" gone "$drop/anew.exe"
carrier_exe "$drop.old/followed.exe" 43
wait_until "a carrier in the folder moved away to go" gone "$drop.old/followed.exe"
[ "$(grep -c "a new folder stands at '$drop'; watching it too" "$err")" -eq 1 ] ||
    fail "the new folder is not told of once: $(cat "$err")"
# The loop runs while the guard is held: every folder it makes has left
# the path before the guard can look there.
hold_guard
"${as_nobody[@]}" bash -c 'for i in $(seq 1 20); do mv "$1" "$1.$i" && mkdir "$1" && cp "$2" "$1/loop-$i.exe"; done' \
    - "$drop" "$work/template.exe"
kill -CONT "$guard"
loop_left() { [ -z "$(find "$work/drops" -name 'loop-*')" ]; }
wait_until "the carriers of the loop to go" loop_left
carrier_exe "$drop/last.exe" 44
wait_until "a carrier in the last folder made anew to go" gone "$drop/last.exe"
stop_guard
[ "$status" -eq 0 ] || fail "renamed and made anew: exit status $status ($(cat "$err"))"
[ "$(grep -c 'a new folder st' "$err")" -eq 21 ] || fail "not every new folder is told of: $(cat "$err")"
umount -l "$work/drops" && rm -rf "$work/drops"

# A new folder that is read-only where the guard runs (as under a unit's
# mounts, which stay with the folder moved away) cannot be guarded: the
# guard says so and ends with status 2, to be started anew on it.
if unshare --mount true 2>/dev/null; then
    mkdir -p "$work/ro/drop"
    result=$(unshare --mount bash -c '
        fixtarnel=$1 folder=$2
        unshare --pid --fork --kill-child "$fixtarnel" --watch "$folder/drop" >"$folder.out" 2>"$folder.err" &
        launcher=$!
        trap "kill -KILL $launcher 2>/dev/null" EXIT
        for ((i = 0; i < 500; i++)); do grep -qs watching "$folder.err" && break; sleep 0.02; done
        guard=$(cat /proc/$launcher/task/$launcher/children)
        kill -STOP $guard
        mv "$folder/drop" "$folder/drop.old" && mkdir "$folder/drop" &&
            mount --bind "$folder/drop" "$folder/drop" && mount -o remount,bind,ro "$folder/drop"
        kill -CONT $guard
        wait $launcher
        echo "status $? $(grep -vx "fixtarnel: watching 1 folder" "$folder.err")"' - "$fixtarnel" "$work/ro")
    [ "$result" == "status 2 fixtarnel: the watched folder '$work/ro/drop' is now at '$work/ro/drop.old'; watching it there
fixtarnel: not watching what now stands at '$work/ro/drop': it is read-only here; the guard ends, to be started on it anew" ] ||
        fail "a read-only folder made anew: $result"
    rm -rf "$work/ro" "$work/ro.out" "$work/ro.err"
fi

# --- A folder moved in and straight out again ---------------------------------
# The guard is held as soon as the walk of a folder moved in has removed
# its first carrier, and the folder leaves: no carrier goes after that.
rm -rf "$guarded"/* "$outside"/*
carrier_exe "$work/template.exe" 24
for part in $(seq -w 1 40); do
    mkdir -p "$outside/bundle/part$part"
    (cd "$outside/bundle/part$part" && seq 1 1000 | xargs touch && cp "$work/template.exe" "carrier.exe")
done
count_left() { local n=0 f; for f in "$1"/part*/carrier.exe; do [ -e "$f" ] && n=$((n + 1)); done; echo "$n"; }
start_guard inout "$guarded"
mv "$outside/bundle" "$guarded/bundle"
start=$EPOCHREALTIME
until [ "$(count_left "$guarded/bundle")" -lt 40 ] || (( ${EPOCHREALTIME/./} - ${start/./} > 10000000 )); do :; done
hold_guard
remaining=$(count_left "$guarded/bundle")
mv "$guarded/bundle" "$outside/bundle-left"
kill -CONT "$guard"
settle "$guarded"
stop_guard
left=$(count_left "$outside/bundle-left")
if [ "$remaining" -eq 0 ]; then
    echo "the walk ended before the folder could leave: the move out is not tried"
else
    [ "$left" -ge $((remaining - 1)) ] || fail "moved in and out: $remaining carriers were left when it left, $left after"
fi

# --- Names that appear without a write or a rename ----------------------------
# A hard link from outside (whose other name stays), a file made with
# O_TMPFILE and linked in, and carriers under a folder deeper than the
# kernel's 4,096-byte paths, there at the start and written later.
rm -rf "$guarded"/* "$outside"/*
deep=$(printf 'd%.0s' $(seq 1 200))
(cd "$guarded" && for _ in $(seq 1 22); do mkdir "$deep" && cd "$deep" || exit 1; done && cp "$work/template.exe" at-start.exe) ||
    fail "cannot make the deep folder"
in_deep() { (cd "$guarded" && for _ in $(seq 1 22); do cd "$deep" || exit 1; done && "$@"); }
start_guard links --json "$guarded"
wait_until "a carrier deeper than 4,096 bytes there at the start to go" in_deep gone at-start.exe
in_deep cp "$work/template.exe" written.exe
wait_until "a carrier written deeper than 4,096 bytes to go" in_deep gone written.exe
carrier_exe "$outside/linked.exe" 25
ln "$outside/linked.exe" "$guarded/hard-link.exe"
wait_until "a carrier hard-linked in to go" gone "$guarded/hard-link.exe"
[ -e "$outside/linked.exe" ] || fail "the other name of a hard-linked carrier was removed"
python3 - "$guarded" "$work/template.exe" <<'PY' || fail "a carrier made with O_TMPFILE and linked in stays"
import os, sys, time
folder, template = sys.argv[1], sys.argv[2]
fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o644)
os.write(fd, open(template, "rb").read())
name = os.path.join(folder, "tmpfile.exe")
os.link(f"/proc/self/fd/{fd}", name, src_dir_fd=os.open("/", os.O_RDONLY))  # linkat, following the fd
# Still open for writing: only the name's appearance is reported yet.
for _ in range(500):
    if not os.path.exists(name):
        sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
PY
stop_guard
[ "$(python3 "$here/../read_json_report.py" "$out" | grep -c '^deleted	')" -eq 4 ] || fail "links and deep paths: $(cat "$out")"

# --- A hostile load outside --------------------------------------------------------
# A user writes as fast as it can at the bottom of a chain of 2,100 nested
# folders (deeper than PATH_MAX), into new folders there, and into a flat
# folder, outside the watched folder but on its file system: carriers
# written inside still go, a folder that was outside and ignored there is
# guarded once it is moved inside, and SIGTERM still ends the guard within
# a second.
rm -rf "$guarded"/* "$outside"/*
start_guard hostile "$guarded"
setpriv --pdeathsig KILL python3 - "$outside" <<'PY' &
import os, sys
top = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
os.mkdir("flat", dir_fd=top)
flat = os.open("flat", os.O_RDONLY | os.O_DIRECTORY, dir_fd=top)
current = top
for _ in range(2100):
    os.mkdir("d", dir_fd=current)
    current = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=current)
leaves = []
for i in range(20):
    os.mkdir(f"leaf{i}", dir_fd=current)
    leaves.append(os.open(f"leaf{i}", os.O_RDONLY | os.O_DIRECTORY, dir_fd=current))
open(os.path.join(sys.argv[1], "ready"), "w").close()
i = 0
while True:
    for folder in (leaves[i % 20], flat):
        fd = os.open(f"f{i % 100}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=folder)
        os.write(fd, b"x" * 100)
        os.close(fd)
    if i % 50 == 0:
        os.mkdir(f"new{i}", dir_fd=current)
        fd = os.open(f"new{i}/f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=current)
        os.close(fd)
    i += 1
PY
loader=$!
wait_until "the hostile load to start" test -e "$outside/ready"
for i in $(seq 1 10); do
    carrier_exe "$guarded/under-load-$i.exe" "$((30 + i))"
    wait_until "carrier $i under the hostile load to go" gone "$guarded/under-load-$i.exe"
done
# ignore_marks FOLDER: whether the guard told the kernel to ignore FOLDER.
ignore_marks() {
    local inode fd
    inode=$(printf '%x' "$(stat -c %i "$1")")
    for fd in /proc/"$guard"/fd/*; do
        [ "$(readlink "$fd")" = "anon_inode:[fanotify]" ] || continue
        grep -q "ino:$inode .*ignored_mask:[1-9a-f]" "/proc/$guard/fdinfo/${fd##*/}" && return 0
    done
    return 1
}
mkdir "$outside/ignored"
touch "$outside/ignored/first"
wait_until "the folder outside to be ignored" ignore_marks "$outside/ignored"
mv "$outside/ignored" "$guarded/ignored"
carrier_exe "$guarded/ignored/moved-in.exe" 41
wait_until "a carrier in a folder ignored outside, then moved in, to go" gone "$guarded/ignored/moved-in.exe"
ignore_marks "$guarded/ignored" && fail "a folder moved in is still ignored"
stop_guard
[ "$status" -eq 0 ] || fail "under a hostile load: exit status $status"
kill -KILL "$loader"
wait "$loader" 2>/dev/null
rm -rf "$outside"/* "$guarded"/*

# --- Guards that overlap ----------------------------------------------------------
# Two guards on one folder and one on its parent race for the same
# carriers: each goes once, and no guard reports a failure.
rm -rf "$guarded"/*
mkdir "$guarded/share"
pair=()
for name in first second parent; do
    if [ "$name" = parent ]; then start_guard "$name" --json "$guarded"; else start_guard "$name" --json "$guarded/share"; fi
    pair+=("$guard:$launcher:$out:$err")
done
for i in $(seq 1 200); do cp "$work/template.exe" "$guarded/share/raced-$i.exe"; done
for i in $(seq 1 200); do wait_until "raced carrier $i to go" gone "$guarded/share/raced-$i.exe" || break; done
settle "$guarded/share"
deleted=0
for entry in "${pair[@]}"; do
    IFS=: read -r guard launcher out err <<<"$entry"
    stop_guard
    [ "$status" -eq 0 ] || fail "an overlapping guard: exit status $status"
    rows=$(python3 "$here/../read_json_report.py" "$out" 2>&1 | grep -v '^summary')
    grep -v '^deleted	' <<<"$rows" | grep -q . && fail "an overlapping guard reports a failure: $(grep -v '^deleted	' <<<"$rows")"
    grep -Eq 'could not|unable' "$err" && fail "an overlapping guard says: $(cat "$err")"
    deleted=$((deleted + $(grep -c '^deleted	.*raced-' <<<"$rows")))
done
[ "$deleted" -eq 200 ] || fail "overlapping guards removed $deleted of 200 carriers"

# --- Refusals ------------------------------------------------------------------
# Without the right to watch, nothing is touched: the carrier there stays.
rm -rf "$guarded"/*
carrier_exe "$guarded/untouched.exe" 17
chmod 755 "$guarded"
for how in "setpriv --inh-caps=-all --bounding-set=-sys_admin" "${as_nobody[*]}"; do
    read -r -a runner <<<"$how"
    status=0
    "${launch[@]}" timeout 20 "${runner[@]}" "$fixtarnel" --watch "$guarded" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "$how: exit status $status, expected 2"
    grep -q "not allowed.*CAP_SYS_ADMIN" "$work/refused.err" || fail "$how: stderr: $(cat "$work/refused.err")"
done
[ -e "$guarded/untouched.exe" ] || fail "a guard without the right removed a carrier"
status=0
"$fixtarnel" --watch "$guarded/untouched.exe" 2>"$work/file.err" || status=$?
[ "$status" -eq 2 ] && grep -q "not a folder" "$work/file.err" || fail "a file to watch: status $status, $(cat "$work/file.err")"
status=0
"$fixtarnel" --watch "$work/missing" 2>"$work/missing.err" || status=$?
[ "$status" -eq 2 ] && [ "$(cat "$work/missing.err")" == "fixtarnel: cannot watch '$work/missing': No such file or directory" ] ||
    fail "a missing folder to watch: status $status, $(cat "$work/missing.err")"

# File systems whose folders the kernel cannot report by file-system marks
# are refused by name, each made in a mount namespace of the test's own:
# an overlay, and a btrfs subvolume (whose top can be watched).
# refused SETUP FOLDER: runs SETUP in a mount namespace of its own, then
# has a guard watch FOLDER there; prints its status and first line on
# stderr, or nothing when SETUP failed.
refused() {
    unshare --mount bash -c '
        eval "$1" >/dev/null 2>&1 || exit 0
        said=$(unshare --pid --fork --kill-child timeout 20 "$3" --watch "$2" 2>&1 >/dev/null)
        echo "$? $(head -n 1 <<<"$said")"' - "$1" "$2" "$fixtarnel"
}
mkdir -p "$work/overlay/"{lower,upper,work,merged}
o=$work/overlay
said=$(refused "mount -t overlay overlay -o lowerdir=$o/lower,upperdir=$o/upper,workdir=$o/work $o/merged" "$o/merged")
case $said in
    "2 fixtarnel: cannot watch '$o/merged': overlayfs cannot be watched: it gives no file handles"*) ;;
    "") echo "no overlay here: its refusal is not tried" ;;
    *) fail "an overlay: $said" ;;
esac
if command -v mkfs.btrfs >/dev/null; then
    b=$work/btrfs
    mkdir "$b"
    truncate -s 200M "$b.img"
    said=$(refused "mkfs.btrfs -q $b.img && mount -o loop $b.img $b && btrfs subvolume create $b/sub" "$b/sub")
    case $said in
        "2 fixtarnel: cannot watch '$b/sub': btrfs subvolumes cannot be watched by file-system marks on this kernel; watch the subvolume's top") ;;
        "") echo "no loop device or btrfs here: the subvolume's refusal is not tried" ;;
        *) fail "a btrfs subvolume: $said" ;;
    esac
    rm -f "$b.img"
else
    echo "no mkfs.btrfs here: the subvolume's refusal is not tried"
fi

finish watch
