#!/bin/bash
# Findings as records of the systemd journal: a listener bound at the
# journal's socket, in a mount namespace of the test's own, receives one
# record per finding and restore, with --journal and when standard output
# is the journal's stream, and each record has the fields journalctl
# selects by.
#
#   journal_test.sh FIXTARNEL FORGE_FILE
set -u
forge=$2
here=$(dirname "$0")
. "$here/../work_folder.sh" journal "$1"
. "$here/../../checks.sh"

if ! unshare --mount --pid --fork --kill-child true 2>/dev/null; then
    echo "skipped: no mount namespace"
    exit 0
fi

tree=$work/tree
mkdir -p "$tree"
"$forge" "$tree/worm.exe" 12288 MZ d3f3cd54 1
"$forge" "$tree/$(printf 'two\nlines.vbs')" 1224 "'I" 417f7abe 2
sum=$(sha256sum <"$tree/worm.exe" | cut -d' ' -f1)

# Everything runs where /run is a tmpfs of the namespace's own; the
# listener dies with the namespace, whatever becomes of this test.
unshare --mount --pid --fork --kill-child bash -c '
    listener=$1 fixtarnel=$2 work=$3 tree=$4
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal || exit 99
    python3 "$listener" /run/systemd/journal/socket "$work/records" &
    for ((i = 0; i < 200; i++)); do [ -S /run/systemd/journal/socket ] && break; sleep 0.02; done
    # Under systemd: standard output is the journal stream the variable names.
    touch "$work/stream"
    JOURNAL_STREAM=$(stat -c %d:%i "$work/stream") "$fixtarnel" -n "$tree" >>"$work/stream"
    "$fixtarnel" --journal --silent "--move=$work/q" "$tree"
    id=$("$fixtarnel" --list-quarantine="$work/q" | awk -F "\t" -v p="$tree/worm.exe" "\$4 == p { print \$1 }")
    "$fixtarnel" --journal "--restore=$work/q" "$id" >/dev/null
    # The other item is refused: a file has taken its name since.
    echo taken >"$tree/two
lines.vbs"
    "$fixtarnel" --journal "--restore=$work/q" --all >/dev/null
    # A scan without the journal sends nothing.
    "$fixtarnel" -n --silent "$tree"
    sleep 0.2
' - "$here/../journal_listener.py" "$fixtarnel" "$work" "$tree" 2>"$work/err" || true
touch "$work/stream"
[ -s "$work/records" ] || fail "the listener got no record (stderr: $(cat "$work/err"))"
grep -q "	found" "$work/stream" || fail "under systemd, the listing does not go to standard output: $(cat "$work/stream")"
python3 - "$work/records" "$tree" "$sum" <<'PY' || fail "the journal's records are wrong"
import json, sys
records_file, tree, sha = sys.argv[1:]
records = [json.loads(line) for line in open(records_file, encoding="utf-8")]
faults = []
ids = {"found": "90531f1f06aa461b82aaaa6705f52b41", "moved": "668e0dbe99874ed59934845325c8dd27",
       "restored": "8f321e9b12994989965cbf4d5fe05804", "not-restored": "a7344a86df1f44debcce521570a9472f"}
priorities = {"found": "4", "moved": "5", "restored": "5", "not-restored": "3"}
actions = [r.get("FIXTARNEL_ACTION") for r in records]
if sorted(actions) != sorted(["found", "found", "moved", "moved", "restored", "not-restored"]):
    faults.append(f"actions {actions}, expected two found, two moved, one restored, one not restored")
for r in records:
    action = r.get("FIXTARNEL_ACTION")
    if "BAD" in r:
        faults.append(f"not the native protocol: {r}")
        continue
    for key, wanted in (("MESSAGE_ID", ids.get(action)), ("PRIORITY", priorities.get(action)),
                        ("SYSLOG_IDENTIFIER", "fixtarnel")):
        if r.get(key) != wanted:
            faults.append(f"{action}: {key}={r.get(key)!r}, expected {wanted!r}")
    if not r.get("MESSAGE"):
        faults.append(f"{action}: no MESSAGE")
    if r.get("FIXTARNEL_PATH") not in (tree + "/worm.exe", tree + "/two\nlines.vbs"):
        faults.append(f"{action}: FIXTARNEL_PATH {r.get('FIXTARNEL_PATH')!r}")
    if r.get("FIXTARNEL_PATH") == tree + "/worm.exe":
        if r.get("FIXTARNEL_THREAT") != "Win32.Tarnel.A@mm" or r.get("FIXTARNEL_SHA256") != sha:
            faults.append(f"{action}: threat or SHA-256 wrong: {r}")
    if (action != "found") != bool(r.get("FIXTARNEL_QUARANTINE_ID")):
        faults.append(f"{action}: FIXTARNEL_QUARANTINE_ID {r.get('FIXTARNEL_QUARANTINE_ID')!r}")
moved = {r["FIXTARNEL_PATH"]: r.get("FIXTARNEL_QUARANTINE_ID") for r in records if r.get("FIXTARNEL_ACTION") == "moved"}
restored = {r["FIXTARNEL_PATH"]: r.get("FIXTARNEL_QUARANTINE_ID") for r in records
            if r.get("FIXTARNEL_ACTION") in ("restored", "not-restored")}
if restored != moved:
    faults.append(f"the restores {restored} do not name the items moved {moved}")
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY

finish "journal"
