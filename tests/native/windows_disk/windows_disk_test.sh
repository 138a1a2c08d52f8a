#!/bin/bash
# fixtarnel --windows-disk from the outside, on generated disks whose
# hives are made here: the start-up value deleted and every other part of
# the hive kept, as hivex's own tools (hivexget, hivexsh, hivexml) read it;
# the backup; the reports; the errors that stop everything first; a hive
# that cannot be written (a read-only mount, a full disk).
#
#   windows_disk_test.sh FIXTARNEL FORGE_FILE MAKE_HIVE
set -u
forge=$2 make_hive=$3
here=$(dirname "$0")
. "$here/../work_folder.sh" windows-disk "$1"
. "$here/../../checks.sh"
for tool in hivexget hivexsh hivexml; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done

# Runs fixtarnel; sets status, out and err.
run() {
    status=0
    timeout 20 "$fixtarnel" "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
}
expect() {  # what, expected, actual
    [ "$2" == "$3" ] || fail "$(printf '%s:\n--- expected\n%s\n--- got\n%s' "$1" "$2" "$3")"
}
log_text() { run_log "$1" | tr -d '\r'; }
json_report() { python3 "$here/../read_json_report.py" "$1" || echo "(not a valid report)"; }

# make_disk DISK WINDOWS SYSTEM32 CONFIG [MAKE_HIVE OPTION]...: a Windows
# disk as a rescue system mounts it, its folders spelt as given, a carrier
# in a user's folder.
make_disk() {
    local disk=$1 config=$1/$2/$3/$4
    shift 4
    mkdir -p "$config" "$disk/Users/Public"
    "$make_hive" "$config/SOFTWARE" "$@" || exit 1
    "$forge" "$disk/Users/Public/photo.exe" 12288 MZ d3f3cd54
}
run_key='Microsoft\Windows\CurrentVersion\Run'
# The Run keys and their look-alikes, as hivexsh lists them.
listing() {
    hivexsh "$1" <<EOF
cd \\$run_key
lsval
cd Disabled
lsval
cd \\Microsoft\\Windows\\CurrentVersion\\RunOnce
lsval
cd \\WOW6432Node\\$run_key
lsval
EOF
}
# Every key and value with its type and data, one element a line.
content() {
    hivexml "$1" | sed -e 's|<byte_runs>\(<byte_run [^>]*/>\)*</byte_runs>||g' -e 's|><|>\n<|g'
}
folder_list() { (cd "$1" && ls -A | tr '\n' ' ' | sed 's/ $//'); }

# --- A rescue: folders in any case, a 64-bit Windows ------------------------
disk=$work/rescue
make_disk "$disk" WINDOWS system32 CONFIG --wow64
config=$disk/WINDOWS/system32/CONFIG
chmod 640 "$config/SOFTWARE"
cp -p "$config/SOFTWARE" "$work/original"
run "--windows-disk=$disk" "--log=$work/rescue.log" "--json=$work/rescue.json"
expect "rescue: exit status" "1" "$status"
value=HKLM\\SOFTWARE\\$run_key\\update
value32=HKLM\\SOFTWARE\\WOW6432Node\\$run_key\\update
expect "rescue: the log" "$(printf '%s\n' "Detection and Removal tool for Win32.Tarnel.A@mm" "" \
    "$value    DELETED" "$value32    DELETED" "$disk/Users/Public/photo.exe    DELETED" \
    "Infected files          1" "Couldn't open           0")" "$(log_text "$work/rescue.log")"
backup=$config/SOFTWARE.fixtarnel-backup
expect "rescue: the JSON report" "$(printf '%s\n' "deleted	$value	$backup" "deleted	$value32	$backup" \
    "deleted	$disk/Users/Public/photo.exe" \
    "summary files=3 folders=6 infected=1 could_not_open=0 removed=1")" "$(json_report "$work/rescue.json")"
expect "rescue: the rows" "$(printf '%s\n' "$value	deleted (backup of the hive: $backup)" \
    "$value32	deleted (backup of the hive: $backup)")" "$(head -n 2 <<<"$out")"
[ -e "$disk/Users/Public/photo.exe" ] && fail "rescue: the carrier is still there"

expect "rescue: what hivexsh lists" "$(printf '%s\n' \
    '"Audio"="C:\\Program Files\\Audio\\tray.exe"' '"Backup"=str(2):"%ProgramFiles%\\Backup\\agent.exe"' \
    '"update"="C:\\WINDOWS\\old.exe"' '"update"="C:\\setup.exe"' \
    '"Audio32"="C:\\Program Files (x86)\\Audio\\tray.exe"')" "$(listing "$config/SOFTWARE")"
hivexget "$config/SOFTWARE" "$run_key" update >/dev/null 2>&1 && fail "rescue: hivexget still finds the value"
# Nothing else changed: the whole hive differs from the backup by the two
# values alone, and the first bin (the root key, its security cell and its
# class name) is the same to the byte.
expect "rescue: the hive against its backup" \
    "$(printf '%s\n' '<value type="string" key="update" value="C:\WINDOWS\update.exe">' '</value>' \
        '</value>' '<value type="string" key="update" value="C:\WINDOWS\update.exe">')" \
    "$(diff <(content "$backup") <(content "$config/SOFTWARE") | sed -n 's/^< //p')"
cmp -s <(head -c 8192 "$backup" | tail -c 4096) <(head -c 8192 "$config/SOFTWARE" | tail -c 4096) ||
    fail "rescue: the root key, its security or its class changed"
cmp -s "$work/original" "$backup" || fail "rescue: the backup is not the original hive"
expect "rescue: the hive's mode and owner" "$(stat -c '%a %U' "$work/original")" "$(stat -c '%a %U' "$config/SOFTWARE")"
expect "rescue: the hive's folder" "SOFTWARE SOFTWARE.fixtarnel-backup" "$(folder_list "$config")"

# Again: the value is gone, so nothing is written and nothing is found.
cp -p "$config/SOFTWARE" "$work/cleaned"
run --silent "--windows-disk=$disk" "--log=$work/again.log"
expect "a clean disk: exit status" "0" "$status"
log_text "$work/again.log" | grep -qF 'HKLM' && fail "a clean disk: the log names a value: $(log_text "$work/again.log")"
cmp -s "$work/cleaned" "$config/SOFTWARE" || fail "a clean disk: the hive was written"
expect "a clean disk: the hive's folder" "SOFTWARE SOFTWARE.fixtarnel-backup" "$(folder_list "$config")"

# --- Dry run -------------------------------------------------------------------
disk=$work/dry
make_disk "$disk" Windows System32 config
cp "$disk/Windows/System32/config/SOFTWARE" "$work/dry-original"
run -n "--windows-disk=$disk" "--json=$work/dry.json"
expect "dry run: exit status" "1" "$status"
expect "dry run: the JSON report" "$(printf '%s\n' "found	$value" "found	$disk/Users/Public/photo.exe" \
    "summary files=2 folders=6 infected=1 could_not_open=0 removed=0")" "$(json_report "$work/dry.json")"
[[ $out == "$value	found"* ]] || fail "dry run: no row: $out"
cmp -s "$work/dry-original" "$disk/Windows/System32/config/SOFTWARE" || fail "dry run: the hive changed"
expect "dry run: the hive's folder" "SOFTWARE" "$(folder_list "$disk/Windows/System32/config")"

# --- Backups never replaced; PATHs scanned instead of the disk -----------------------
# An earlier backup, and a link that someone who may write to the disk put
# at the next name: neither is written through. The value alone is a
# finding. The disk's own carrier is not scanned.
disk=$work/numbered
config=$disk/Windows/System32/config
make_disk "$disk" Windows System32 config
echo earlier >"$config/SOFTWARE.fixtarnel-backup"
echo outside >"$work/outside"
ln -s "$work/outside" "$config/SOFTWARE.fixtarnel-backup.1"
mkdir "$work/elsewhere"
cp "$config/SOFTWARE" "$work/numbered-original"
run --silent "--windows-disk=$disk" "--log=$work/numbered.log" "$work/elsewhere"
expect "numbered backup: exit status" "1" "$status"
expect "numbered backup: what was written" "earlier outside link same" \
    "$(cat "$config/SOFTWARE.fixtarnel-backup" "$work/outside" | tr '\n' ' ')$(
        [ -L "$config/SOFTWARE.fixtarnel-backup.1" ] && echo -n "link ")$(
        cmp -s "$work/numbered-original" "$config/SOFTWARE.fixtarnel-backup.2" && echo same)"
[ -e "$disk/Users/Public/photo.exe" ] || fail "named PATHs: the disk itself was scanned"
log_text "$work/numbered.log" | grep -qxF "$value    DELETED" || fail "numbered backup: no DELETED line"

# --- A hive whose changes wait in Windows' logs: written now, they would be lost ------
disk=$work/pending
config=$disk/Windows/System32/config
make_disk "$disk" Windows System32 config --pending-in-logs
cp "$config/SOFTWARE" "$work/pending-original"
run --silent "--windows-disk=$disk" "--log=$work/pending.log"
expect "changes pending in the logs" "2 fixtarnel: cannot change the hive '$config/SOFTWARE': Windows left changes to it in its transaction logs, which writing it now would lose: start Windows and shut it down normally first" "$status $err"
log_text "$work/pending.log" | grep -qxF "$value    NOT REMOVED" || fail "changes pending in the logs: no NOT REMOVED line"
[ -e "$disk/Users/Public/photo.exe" ] && fail "changes pending in the logs: the files were not scanned"
cmp -s "$work/pending-original" "$config/SOFTWARE" || fail "changes pending in the logs: the hive changed"
expect "changes pending in the logs: the hive's folder" "SOFTWARE" "$(folder_list "$config")"

# --- Errors: nothing scanned, written or changed --------------------------------------
# Each case: a disk made by the commands given, and what stderr must say.
error_case() {  # name, expected stderr after the disk's path, commands to make the disk
    local name=$1 reason=$2 disk=$work/error-$1
    mkdir -p "$disk/Users/Public"
    "$forge" "$disk/Users/Public/photo.exe" 12288 MZ d3f3cd54
    (cd "$disk" && eval "$3") || { fail "$name: cannot make the disk"; return; }
    local before
    before=$(find "$disk" -type f -exec sha256sum {} + | sort)
    run "--windows-disk=$disk" "--log=$work/$name.log"
    expect "$name: exit status" "2" "$status"
    [[ $err == "fixtarnel: cannot clean the Windows disk '$disk': "$reason ]] || fail "$name: stderr: $err"
    [ -e "$work/$name.log" ] && fail "$name: a log was created"
    expect "$name: the disk" "$before" "$(find "$disk" -type f -exec sha256sum {} + | sort)"
}
error_case no-hive "no registry hive at Windows/System32/config/SOFTWARE (names in any case)" \
    'mkdir -p Windows/System32/config'
error_case windows-9x "a Windows 9x disk ($work/error-windows-9x/WINDOWS/SYSTEM.DAT): its registry format is not supported offline" \
    'mkdir -p WINDOWS/SYSTEM32 && head -c 8192 /dev/urandom >WINDOWS/SYSTEM.DAT'
error_case not-a-hive "*/config/SOFTWARE: not a valid registry hive" \
    'mkdir -p Windows/System32/config && head -c 8192 /dev/urandom >Windows/System32/config/SOFTWARE'
error_case cut-in-a-bin "*/config/SOFTWARE: not a valid registry hive" \
    "mkdir -p Windows/System32/config && \"$make_hive\" hive && head -c 11000 hive >Windows/System32/config/SOFTWARE && rm hive"
error_case cut-after-a-bin "*/config/SOFTWARE: not a valid registry hive: cut short at 8192 of 12288 bytes" \
    "mkdir -p Windows/System32/config && \"$make_hive\" hive && head -c 8192 hive >Windows/System32/config/SOFTWARE && rm hive"
error_case two-spellings "both 'config' and 'Config' are in '*/System32', and which one Windows uses cannot be told" \
    "mkdir -p Windows/System32/config Windows/System32/Config && \"$make_hive\" Windows/System32/config/SOFTWARE"
for kind in "a symbolic link, which is not followed:ln -s ../../../../elsewhere" "a FIFO:mkfifo" "a folder:mkdir"; do
    error_case "${kind%%:*}" "*/config/SOFTWARE is ${kind%%:*}, not a regular file" \
        "mkdir -p Windows/System32/config && ${kind#*:} Windows/System32/config/SOFTWARE"
done
# A generated hive with one byte changed (the data offset of the start-up
# value) makes hivex fail an assertion as it deletes the value.
damaged=$here/damaged-SOFTWARE.hive
error_case damaged "*/config/SOFTWARE: a damaged registry hive: hivex crashed on it (Aborted)" \
    "mkdir -p Windows/System32/config && cp '$damaged' Windows/System32/config/SOFTWARE"
# ... and the log of an earlier scan is left as it was.
disk=$work/damaged-with-log
make_disk "$disk" Windows System32 config
cp "$damaged" "$disk/Windows/System32/config/SOFTWARE"
printf 'the earlier log\r\n' >"$work/earlier.log"
run "--windows-disk=$disk" "--log=$work/earlier.log" "--json=$work/earlier.log.json"
expect "a damaged hive, an earlier log: status" 2 "$status"
expect "a damaged hive, an earlier log: the log" "the earlier log" "$(log_text "$work/earlier.log")"
[ -e "$work/earlier.log.json" ] && fail "a damaged hive: a JSON report was made"
cmp -s "$damaged" "$disk/Windows/System32/config/SOFTWARE" || fail "a damaged hive: the hive changed"
[ -e "$disk/Users/Public/photo.exe" ] || fail "a damaged hive: the files were touched"
# A dry run reads the hive without deleting: hivex survives that.
run --dry-run "--windows-disk=$disk"
expect "a damaged hive, dry run: status" 1 "$status"

run --write-test-samples "--windows-disk=$work" "$work"
expect "--windows-disk with --write-test-samples" "2" "$status"

# --- A hive that cannot be written: a mount namespace of this test's own --------------
if unshare --mount true 2>/dev/null; then
    # Read-only: the files are still scanned; the value stays, and says why.
    disk=$work/read-only
    config=$disk/Windows/System32/config
    make_disk "$disk" Windows System32 config
    cp "$config/SOFTWARE" "$work/read-only-original"
    result=$(unshare --mount bash -c '
        mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 99
        "$2" --silent "--windows-disk=$3" "--log=$4" 2>&1; echo "status $?"' - "$config" "$fixtarnel" "$disk" "$work/ro.log")
    expect "read-only hive" "$(printf '%s\n' \
        "fixtarnel: cannot change the hive '$config/SOFTWARE': Read-only file system" "status 2")" "$result"
    log_text "$work/ro.log" | grep -qxF "$value    NOT REMOVED" || fail "read-only hive: no NOT REMOVED line: $(log_text "$work/ro.log")"
    [ -e "$disk/Users/Public/photo.exe" ] && fail "read-only hive: the files were not scanned"
    cmp -s "$work/read-only-original" "$config/SOFTWARE" || fail "read-only hive: the hive changed"

    # A full disk: room for the backup, not for the new hive. The old hive
    # stays whole, and what was made for the change goes again.
    disk=$work/full
    config=$disk/Windows/System32/config
    make_disk "$disk" Windows System32 config
    mv "$config/SOFTWARE" "$work/full-original"
    result=$(unshare --mount bash -c '
        mount -t tmpfs -o size=28k tmpfs "$1" && cp "$4" "$1/SOFTWARE" || exit 99
        "$2" --silent "--windows-disk=$3" 2>&1; echo "status $?"
        cmp -s "$4" "$1/SOFTWARE" && echo "the hive is whole"; ls -A "$1"' - "$config" "$fixtarnel" "$disk" "$work/full-original")
    expect "a full disk" "$(printf '%s\n' "fixtarnel: cannot change the hive '$config/SOFTWARE': No space left on device" \
        "status 2" "the hive is whole" "SOFTWARE")" "$result"
else
    echo "note: no mount namespace here: a read-only and a full disk not covered"
fi

# --- The hive swapped by an ordinary user right after it was read ------------
# The user may write the config folder; the moment the hive is closed
# after a reading, they put the damaged hive in its place. Root never
# parses what it did not read once, and never crashes: either the hive
# read is cleaned, or the swapped one is left alone and that is told.
if [ "$(id -u)" -eq 0 ]; then
    cat >"$work/swap.py" <<'PY'
import ctypes, os, signal, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG, after the change of user
folder = sys.argv[1]
watch = libc.inotify_init1(0)
libc.inotify_add_watch(watch, folder.encode(), 0x10)  # IN_CLOSE_NOWRITE
open(sys.argv[2], "w").close()
while True:
    events = os.read(watch, 4096)
    while events:
        _, _, _, length = struct.unpack_from("iIII", events)
        name = events[16:16 + length].rstrip(b"\0")
        events = events[16 + length:]
        if name == b"SOFTWARE":
            os.rename(os.path.join(folder, "SOFTWARE.swap"), os.path.join(folder, "SOFTWARE"))
            sys.exit(0)
PY
    crashed=0 cleaned=0 told=0
    mkdir -m 0777 "$work/signals"
    for try in 1 2 3 4 5 6 7 8; do
        disk=$work/swapped-$try
        config=$disk/Windows/System32/config
        make_disk "$disk" Windows System32 config
        chmod 0777 "$config"
        cp "$damaged" "$config/SOFTWARE.swap" && chown 4242:4242 "$config/SOFTWARE.swap"
        rm -f "$work/signals/ready"
        setpriv --reuid=4242 --regid=4242 --clear-groups /usr/bin/python3 "$work/swap.py" "$config" "$work/signals/ready" &
        swapper=$!
        wait_until "the swapper" test -e "$work/signals/ready"
        run --silent "--windows-disk=$disk"
        kill -9 "$swapper" 2>/dev/null
        wait "$swapper" 2>/dev/null
        if [ "$status" -ge 128 ] || [[ $err == *crashed* ]]; then
            crashed=$((crashed + 1))
            fail "a hive swapped after its reading: root crashed or ran hivex on it (status $status): $err"
        elif [ "$status" -eq 1 ]; then
            cleaned=$((cleaned + 1))
            # The swap may come after the new hive took the name: that is the user's.
            cmp -s "$damaged" "$config/SOFTWARE" || ! hivexget "$config/SOFTWARE" "$run_key" update >/dev/null 2>&1 ||
                fail "a hive swapped after its reading: the value is still there"
        else
            told=$((told + 1))
            [[ $err == *"another file took its name"* ]] || fail "a hive swapped after its reading: $err"
            cmp -s "$damaged" "$config/SOFTWARE" || fail "a hive swapped after its reading: the swapped hive changed"
        fi
    done
    echo "a hive swapped after its reading, 8 tries: $crashed crashed, $cleaned cleaned, $told told and left alone"
fi

finish "Windows disk"
