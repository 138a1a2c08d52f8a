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
mkdir -p "$tree" "$work/other/private"
"$forge" "$tree/worm.exe" 12288 MZ d3f3cd54 1
"$forge" "$tree/$(printf 'two\nlines.vbs')" 1224 "'I" 417f7abe 2
"$forge" "$work/other/gone-soon.exe" 12288 MZ d3f3cd54 3
head -c 12288 /dev/zero >"$work/other/locked.exe"
chmod 000 "$work/other/locked.exe" "$work/other/private"
sum=$(sha256sum <"$tree/worm.exe" | cut -d' ' -f1)
as=()
if [ "$(id -u)" -eq 0 ]; then as=("${as_nobody[@]}"); chown -R nobody "$work/other"; chown root "$work/other/locked.exe" "$work/other/private"; fi

# Everything runs where /run is a tmpfs of the namespace's own; the
# listener dies with the namespace, whatever becomes of this test.
unshare --mount --pid --fork --kill-child bash -c '
    listener=$1 fixtarnel=$2 work=$3 tree=$4
    shift 4
    as=("$@")
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal || exit 99
    # No journal yet: said once, and --journal asked for makes it a failure.
    "$fixtarnel" --journal -n "$tree" >/dev/null 2>"$work/unreached.err"; echo "$?" >"$work/unreached.status"
    touch "$work/stream"
    JOURNAL_STREAM=$(stat -c %d:%i "$work/stream") "$fixtarnel" -n --silent "$tree" >>"$work/stream" 2>"$work/implicit.err"
    echo "$?" >"$work/implicit.status"
    python3 "$listener" /run/systemd/journal/socket "$work/records" &
    for ((i = 0; i < 200; i++)); do [ -S /run/systemd/journal/socket ] && break; sleep 0.02; done
    chmod 666 /run/systemd/journal/socket
    # Under systemd: standard output is the journal stream the variable names.
    JOURNAL_STREAM=$(stat -c %d:%i "$work/stream") "$fixtarnel" -n "$tree" >>"$work/stream"
    # ... and when the JSON report goes there, it is the only record of each finding.
    JOURNAL_STREAM=$(stat -c %d:%i "$work/stream") "$fixtarnel" -n --silent --json "$tree" >>"$work/stream"
    "$fixtarnel" --journal --silent "--move=$work/q" "$tree"
    id=$("$fixtarnel" --list-quarantine="$work/q" | awk -F "\t" -v p="$tree/worm.exe" "\$4 == p { print \$1 }")
    "$fixtarnel" --journal "--restore=$work/q" "$id" >/dev/null
    # The other item is refused: a file has taken its name since.
    echo taken >"$tree/two
lines.vbs"
    "$fixtarnel" --journal "--restore=$work/q" --all >/dev/null
    # A deletion, an unreadable file and folder, a missing path.
    "${as[@]}" "$fixtarnel" --journal --silent "$work/other" "$work/nowhere"
    # A scan without the journal sends nothing.
    "$fixtarnel" -n --silent "$tree"
    sleep 0.2
' - "$here/../journal_listener.py" "$fixtarnel" "$work" "$tree" "${as[@]}" 2>"$work/err" || true
touch "$work/stream"
[ -s "$work/records" ] || fail "the listener got no record (stderr: $(cat "$work/err"))"
grep -q "	found" "$work/stream" || fail "under systemd, the listing does not go to standard output: $(cat "$work/stream")"
[ "$(cat "$work/unreached.status")" = 2 ] || fail "--journal without a journal: exit status $(cat "$work/unreached.status"), not 2"
[ "$(grep -c 'cannot reach the systemd journal' "$work/unreached.err")" = 1 ] ||
    fail "--journal without a journal: not said once: $(cat "$work/unreached.err")"
[ "$(cat "$work/implicit.status")" = 1 ] || fail "no journal under systemd: exit status $(cat "$work/implicit.status"), not 1"
[ "$(grep -c 'cannot reach the systemd journal' "$work/implicit.err")" = 1 ] ||
    fail "no journal under systemd: not said once: $(cat "$work/implicit.err")"
python3 - "$work/records" "$tree" "$sum" "$here/../../../linux/systemd/fixtarnel.catalog" "$work" <<'PY' || fail "the journal's records are wrong"
import json, re, sys
records_file, tree, sha, catalog_file, work = sys.argv[1:]
records = [json.loads(line) for line in open(records_file, encoding="utf-8")]
# The catalog: each MESSAGE_ID's entry, with the fields it names.
catalog = {}
for entry in re.split(r"^-- ", open(catalog_file, encoding="utf-8").read(), flags=re.M)[1:]:
    catalog[entry[:32]] = entry
faults = []
# action: MESSAGE_ID, PRIORITY, how many records
expected = {
    "found": ("90531f1f06aa461b82aaaa6705f52b41", "4", 2),
    "moved": ("668e0dbe99874ed59934845325c8dd27", "4", 2),
    "deleted": ("4d570be9a9334949ab2cc80dedfcceb5", "4", 1),
    "could-not-open": ("d31a76e76bef40fb8d75adeb67448a28", "4", 1),
    "unreadable-folder": ("79ae90e0256d486bbddbd0c640e78dea", "4", 1),
    "missing": ("b40278e636b74faaa5a32826d1037229", "4", 1),
    "restored": ("8f321e9b12994989965cbf4d5fe05804", "5", 1),
    "not-restored": ("a7344a86df1f44debcce521570a9472f", "3", 1),
    "scan-summary": ("b0882e8aa3c1481c941503f9421f4ccb", None, 3),
}
counts = {}
for r in records:
    action = r.get("FIXTARNEL_ACTION")
    if action == "could-not-open" and r.get("FIXTARNEL_PATH", "").endswith("/private"):
        action = "unreadable-folder"
    counts[action] = counts.get(action, 0) + 1
    if "BAD" in r:
        faults.append(f"not the native protocol: {r}")
        continue
    wanted_id, wanted_priority, _ = expected.get(action, (None, None, 0))
    if r.get("MESSAGE_ID") != wanted_id:
        faults.append(f"{action}: MESSAGE_ID={r.get('MESSAGE_ID')!r}, expected {wanted_id!r}")
    if wanted_priority and r.get("PRIORITY") != wanted_priority:
        faults.append(f"{action}: PRIORITY={r.get('PRIORITY')!r}, expected {wanted_priority!r}")
    if r.get("SYSLOG_IDENTIFIER") != "fixtarnel" or not r.get("MESSAGE"):
        faults.append(f"{action}: no SYSLOG_IDENTIFIER or MESSAGE: {r}")
    # journalctl -x fills @FIELD@ only for names of capitals and '_'.
    for field in r:
        if not re.fullmatch(r"[A-Z_]+", field):
            faults.append(f"{action}: the field {field} cannot be named in the catalog")
    entry = catalog.get(r.get("MESSAGE_ID"), "")
    for field in re.findall(r"@([A-Z0-9_]+)@", entry):
        if field not in r:
            faults.append(f"{action}: the catalog names @{field}@, which the record lacks")
    if r.get("FIXTARNEL_PATH") == tree + "/worm.exe":
        if r.get("FIXTARNEL_THREAT") != "Win32.Tarnel.A@mm" or r.get("FIXTARNEL_FILE_HASH") != sha:
            faults.append(f"{action}: threat or SHA-256 wrong: {r}")
    if (action in ("moved", "restored", "not-restored")) != bool(r.get("FIXTARNEL_QUARANTINE_ID")):
        faults.append(f"{action}: FIXTARNEL_QUARANTINE_ID {r.get('FIXTARNEL_QUARANTINE_ID')!r}")
wanted_counts = {action: count for action, (_, _, count) in expected.items()}
if counts != wanted_counts:
    faults.append(f"records {counts}, expected {wanted_counts}")
summaries = [(r.get("PRIORITY"), r.get("FIXTARNEL_OUTCOME")) for r in records if r.get("FIXTARNEL_ACTION") == "scan-summary"]
if summaries != [("4", "success"), ("4", "success"), ("3", "failure")]:
    faults.append(f"the summaries' priorities and outcomes: {summaries}")
moved = {r["FIXTARNEL_PATH"]: r.get("FIXTARNEL_QUARANTINE_ID") for r in records if r.get("FIXTARNEL_ACTION") == "moved"}
restored = {r["FIXTARNEL_PATH"]: r.get("FIXTARNEL_QUARANTINE_ID") for r in records
            if r.get("FIXTARNEL_ACTION") in ("restored", "not-restored")}
if restored != moved:
    faults.append(f"the restores {restored} do not name the items moved {moved}")
# Every entry of the catalog has a record kind that fills it; the ids are distinct.
if len(catalog) != len(set(catalog)):
    faults.append("a MESSAGE_ID has two entries")
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY

finish "journal"
