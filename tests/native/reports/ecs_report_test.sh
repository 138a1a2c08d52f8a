#!/bin/bash
# The JSON report as a SIEM reads it: every object of a scan that finds a
# carrier, a name that is not UTF-8, a moved carrier and an unreadable
# carrier-sized file is checked against ECS's own field definitions, and
# each carrier's evidence against what the file was.
#
#   ecs_report_test.sh FIXTARNEL FORGE_FILE ECS_MODULE_DIR
set -u
forge=$2
ecs=$3
here=$(dirname "$0")
. "$here/../work_folder.sh" ecs "$1"
. "$here/../../checks.sh"

[ -f "$ecs/package.json" ] || { echo "FAIL: no @elastic/ecs at $ecs (tools/install-deps.sh installs it)" >&2; exit 1; }

# As root the scan runs as nobody, to whom the locked file is unreadable.
as=()
if [ "$(id -u)" -eq 0 ]; then as=("${as_nobody[@]}"); fi
tree=$work/tree
mkdir -p "$tree/sub" "$work/q" "$work/r"
"$forge" "$tree/sub/worm.exe" 12288 MZ d3f3cd54 1
odd=$(printf 'odd\351.vbs')
"$forge" "$tree/$odd" 1224 "'I" 417f7abe 2
head -c 12288 /dev/zero >"$tree/locked.exe"
chmod 640 "$tree/sub/worm.exe"
touch -m -d '2001-09-09 01:46:40.123456789 UTC' "$tree/sub/worm.exe"
chmod 000 "$tree/locked.exe"
[ ${#as[@]} -gt 0 ] && chown -R nobody "$tree" "$work/q" "$work/r" && chown root "$tree/locked.exe"
chmod 700 "$work/q"
expected_sum=$(sha256sum <"$tree/sub/worm.exe" | cut -d' ' -f1)
expected_stat=$(stat -c '%i %u %g %h' "$tree/sub/worm.exe")

# The dry run names its target relative to the working folder.
(cd "$work" && "${as[@]}" "$fixtarnel" --silent -n "--json=$work/r/dry.json" tree)
"${as[@]}" "$fixtarnel" --silent "--move=$work/q" "--json=$work/r/move.json" "$tree"
# Carriers moved, but the locked file was not checked: that is status 2.
[ $? -eq 2 ] || fail "the scan did not end with status 2"
# A deletion, an unreadable folder and a missing target; then a clean scan.
mkdir -p "$work/other/private"
"$forge" "$work/other/worm.exe" 12288 MZ d3f3cd54 3
chmod 000 "$work/other/private"
[ ${#as[@]} -gt 0 ] && chown -R nobody "$work/other" && chown root "$work/other/private"
"${as[@]}" "$fixtarnel" --silent "--json=$work/r/delete.json" "$work/other" "$work/nowhere"
[ $? -eq 2 ] || fail "a scan with an unreadable folder and a missing target did not end with status 2"
"${as[@]}" "$fixtarnel" --silent "--json=$work/r/clean.json" "$tree/sub"
[ $? -eq 0 ] || fail "a clean scan did not end with status 0"
"${as[@]}" "$fixtarnel" "--list-quarantine=$work/q" "--json=$work/r/list.json" >/dev/null
reports=("$work/r/dry.json" "$work/r/move.json" "$work/r/delete.json" "$work/r/clean.json" "$work/r/list.json")
node "$here/../validate_ecs.js" "$ecs" "${reports[@]}" >&2 || fail "the reports are not valid ECS"

# The man page's examples of the report are valid ECS too, and have the
# fields a real object of their action has: no more, no fewer.
python3 - "$here/../../../docs/fixtarnel.1" "$work/r/man.json" "$work/r/move.json" "$work/r/delete.json" <<'PY' || fail "the man page's JSON examples are not what the program writes"
import json, re, sys
manual, out, *real_reports = sys.argv[1:]
text = open(manual, encoding="utf-8").read()
section = text[text.index('.SH "JSON REPORT"'):text.index(".SH QUARANTINE")]
objects = []
for block in re.findall(r"^\.EX\n(.*?)^\.EE", section, flags=re.S | re.M):
    block = block.replace("\\-", "-").replace("\n", "")
    depth, start = 0, None
    for i, c in enumerate(block):
        if c == "{":
            depth, start = depth + 1, i if depth == 0 else start
        elif c == "}":
            depth -= 1
            if depth == 0:
                objects.append(json.loads(block[start:i + 1]))
def keys(o, prefix=""):
    for k, v in o.items():
        yield from keys(v, prefix + k + ".") if isinstance(v, dict) else [prefix + k]
real = {}
for line in (line for report in real_reports for line in open(report, encoding="utf-8")):
    o = json.loads(line)
    real.setdefault((o["event"]["action"], o.get("file", {}).get("type")), set(keys(o)))
optional = {"file.created", "fixtarnel.path_base64", "fixtarnel.summary.stopped_by"}
faults = []
for o in objects:
    kind = (o["event"]["action"], o.get("file", {}).get("type"))
    if kind not in real:
        faults.append(f"no real object of {kind} to compare with")
        continue
    if (set(keys(o)) ^ real[kind]) - optional:
        faults.append(f"{kind}: the man page differs in {sorted((set(keys(o)) ^ real[kind]) - optional)}")
if len(objects) < 3:
    faults.append(f"only {len(objects)} examples found")
with open(out, "w", encoding="utf-8") as f:
    f.writelines(json.dumps(o) + "\n" for o in objects)
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
node "$here/../validate_ecs.js" "$ecs" "$work/r/man.json" >&2 || fail "the man page's JSON examples are not valid ECS"

# What a dashboard filters on, for each action: kind, categories, type,
# outcome and dataset; every object has a message, an absolute file.path,
# and a failure its error.message.
python3 - "$work" "${reports[@]}" <<'PY' || fail "the categorisation of the reports is wrong"
import json, sys
work, reports = sys.argv[1], sys.argv[2:]
expected = {  # action: kind, categories, type, outcome, dataset
    "found": ("alert", ["malware", "file"], ["info"], "success", "fixtarnel.scan"),
    "moved": ("alert", ["malware", "file"], ["change"], "success", "fixtarnel.scan"),
    "deleted": ("alert", ["malware", "file"], ["deletion"], "success", "fixtarnel.scan"),
    "could-not-open": ("event", ["file"], ["info"], "failure", "fixtarnel.scan"),
    "missing": ("event", ["file"], ["info"], "failure", "fixtarnel.scan"),
    "quarantined": ("state", ["malware", "file"], ["info"], "success", "fixtarnel.quarantine"),
}
summaries = {"dry.json": "failure", "move.json": "failure", "delete.json": "failure", "clean.json": "success"}
faults, seen = [], set()
for report in reports:
    name = report.rsplit("/", 1)[1]
    for o in (json.loads(line) for line in open(report, encoding="utf-8")):
        e = o["event"]
        action = e["action"]
        if not o.get("message"):
            faults.append(f"{name} {action}: no message")
        if action == "scan-summary":
            if e["outcome"] != summaries[name]:
                faults.append(f"{name}: the summary says {e['outcome']}, the exit status {summaries[name]}")
            if not (e.get("start") and e.get("end") and isinstance(e.get("duration"), int)):
                faults.append(f"{name}: the summary lacks event.start, end or duration: {e}")
            if not o["fixtarnel"]["summary"].get("targets", [""])[0].startswith(work + "/"):
                faults.append(f"{name}: the summary's targets: {o['fixtarnel']['summary'].get('targets')}")
            continue
        seen.add(action)
        got = (e["kind"], e["category"], e["type"], e["outcome"], e.get("dataset"))
        if action in expected and got != expected[action]:
            faults.append(f"{name} {action}: {got}, expected {expected[action]}")
        if not o["file"]["path"].startswith(work + "/"):
            faults.append(f"{name} {action}: file.path {o['file']['path']!r} is not absolute")
        if (e["outcome"] == "failure") != bool(o.get("error", {}).get("message")):
            faults.append(f"{name} {action}: error.message and outcome disagree")
        if "threat" in o and (o["threat"]["software"]["name"] != "Win32.Tarnel.A@mm"
                              or o["fixtarnel"]["threat"]["variant"] not in ("EXE", "VBS")):
            faults.append(f"{name} {action}: the threat: {o['threat']}, {o['fixtarnel'].get('threat')}")
        if o["file"].get("type") == "dir" and action != "could-not-open":
            faults.append(f"{name}: the unreadable folder is {action}")
missed = set(expected) - seen
if missed:
    faults.append(f"no object for {sorted(missed)}")
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY

# The checker itself must object to what ECS does not allow.
printf '%s\n' '{"@timestamp":"2026-01-01T00:00:00Z","ecs":{"version":"8.11.0"},"event":{"kind":"bogus","category":["malware","file"],"type":["start"],"action":"x","outcome":"success"},"file":{"inode":12},"threat":"x"}' >"$work/bad.json"
node "$here/../validate_ecs.js" "$ecs" "$work/bad.json" >"$work/bad.out"
expect=("event.kind: \"bogus\" is not an allowed value" "file.inode: a keyword must be a string"
        "event.type: start is expected by none" "threat: not an ECS")
for fault in "${expect[@]}"; do
    grep -qF "$fault" "$work/bad.out" || fail "the checker let pass: $fault ($(cat "$work/bad.out"))"
done

# What each object says of each file.
python3 - "$work/r/move.json" "$tree" "$work/q" "$expected_sum" $expected_stat <<'PY' || fail "the evidence in the report is wrong"
import base64, json, os, sys
report, tree, quarantine, sha, inode, uid, gid, links = sys.argv[1:]
objects = [json.loads(line) for line in open(report, encoding="utf-8")]
by_name = {}
for o in objects:
    if o["event"]["action"] == "scan-summary":
        continue
    raw = base64.b64decode(o["fixtarnel"]["path_base64"]) if "path_base64" in o.get("fixtarnel", {}) else o["file"]["path"].encode()
    by_name[os.path.basename(raw)] = o
faults = []
def expect(what, got, wanted):
    if got != wanted:
        faults.append(f"{what}: {got!r}, expected {wanted!r}")
worm = by_name[b"worm.exe"]
f = worm["file"]
expect("worm action", worm["event"]["action"], "moved")
expect("worm kind", worm["event"]["kind"], "alert")
expect("worm sha256", f["hash"]["sha256"], sha)
expect("worm inode", f["inode"], inode)
expect("worm uid", f["uid"], uid)
expect("worm gid", f["gid"], gid)
expect("worm mode", f["mode"], "0640")
expect("worm size", f["size"], 12288)
expect("worm mtime", f["mtime"], "2001-09-09T01:46:40.123456789Z")
expect("worm name", f["name"], "worm.exe")
expect("worm folder", f["directory"], tree + "/sub")
expect("worm threat", worm["threat"]["software"]["name"], "Win32.Tarnel.A@mm")
q = worm["fixtarnel"]["quarantine"]
if not q["path"].startswith(quarantine + "/"):
    faults.append(f"worm item: {q['path']!r} is not in the quarantine")
if not os.path.exists(q["path"]):
    faults.append("the moved carrier is not at its quarantine path")
odd = by_name[b"odd\xe9.vbs"]
expect("odd action", odd["event"]["action"], "moved")
expect("odd name shown", odd["file"]["name"], "odd\ufffd.vbs")
expect("odd rule", odd["rule"]["name"], "Win32.Tarnel.A@mm(VBS)")
locked = by_name[b"locked.exe"]
expect("locked action", locked["event"]["action"], "could-not-open")
expect("locked outcome", locked["event"]["outcome"], "failure")
if not locked["event"].get("reason"):
    faults.append("locked: no reason")
if "threat" in locked or "hash" in locked["file"]:
    faults.append("locked: a threat or hash for a file never read")
summary = objects[-1]
expect("summary kind", summary["event"]["kind"], "event")
expect("summary counts", {k: summary["fixtarnel"]["summary"][k] for k in ("files", "infected", "could_not_open", "removed")},
       {"files": 3, "infected": 2, "could_not_open": 1, "removed": 2})
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY

finish "ECS report"
