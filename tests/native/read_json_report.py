"""Reads a fixtarnel JSON Lines report and prints it in a form a shell test
can compare: one line per start-up value of a Windows disk,
"ACTION<TAB>VALUE[<TAB>BACKUP]", which must come before the files; one line
per file, "ACTION<TAB>PATH[<TAB>QUARANTINE_PATH]", with the exact bytes of
each path (taken from the *_base64 field where one is given); then "summary
files=N folders=N infected=N could_not_open=N removed=N". Fails on a line
that is not one JSON object, on a summary that is not last, and on a
*_base64 field given for a path that is valid UTF-8. Whether each object
is valid ECS is validate_ecs.js's to say.

    python3 read_json_report.py REPORT
"""
import base64
import json
import sys

ACTIONS = {"deleted", "moved", "found", "not-removed", "could-not-open", "gone"}
REGISTRY_ACTIONS = {"deleted", "found", "not-removed"}


def exact(text, raw_base64):
    """The bytes of a path given as text and, where it is not valid UTF-8,
    as base64 beside it."""
    if raw_base64 is None:
        return text.encode("utf-8")
    raw = base64.b64decode(raw_base64, validate=True)
    try:
        raw.decode("utf-8")
        sys.exit(f"base64 given for a valid UTF-8 name: {text!r}")
    except UnicodeDecodeError:
        pass
    if text != raw.decode("utf-8", "replace") and "\ufffd" not in text:
        sys.exit(f"{text!r} does not show its bytes")
    return raw


def main():
    out = sys.stdout.buffer
    with open(sys.argv[1], "rb") as report:
        lines = report.read().split(b"\n")
    if lines[-1] != b"":
        sys.exit("the report does not end with a line end")
    records = [json.loads(line) for line in lines[:-1]]
    for number, record in enumerate(records):
        event = record["event"]
        own = record.get("fixtarnel", {})
        if event["action"] == "scan-summary":
            if number != len(records) - 1:
                sys.exit("the summary is not the last line")
            s = own["summary"]
            if not isinstance(s["seconds"], (int, float)):
                sys.exit("the summary has no seconds")
            out.write(("summary files=%d folders=%d infected=%d could_not_open=%d removed=%d\n" % (
                s["files"], s["folders"], s["infected"], s["could_not_open"], s["removed"])).encode())
            continue
        if "registry" in record:
            if any("file" in earlier for earlier in records[:number]):
                sys.exit(f"a start-up value after a file: {record}")
            if event["action"] not in REGISTRY_ACTIONS:
                sys.exit(f"unknown action for a start-up value: {record}")
            backup = own.get("registry", {})
            if ("backup" in backup) != (event["action"] == "deleted"):
                sys.exit(f"backup and action disagree: {record}")
            fields = [event["action"].encode(), record["registry"]["path"].encode()]
            if "backup" in backup:
                fields.append(exact(backup["backup"], backup.get("backup_base64")))
            out.write(b"\t".join(fields) + b"\n")
            continue
        if event["action"] not in ACTIONS:
            sys.exit(f"unknown action: {record}")
        threat = record.get("threat", {}).get("software", {}).get("name")
        if (threat is None) != (event["action"] == "could-not-open"):
            sys.exit(f"threat and action disagree: {record}")
        if threat not in (None, "Win32.Tarnel.A@mm", "Win32.Tarnel.A@mm(VBS)"):
            sys.exit(f"unknown threat: {record}")
        quarantine = own.get("quarantine", {})
        if ("path" in quarantine) != (event["action"] == "moved"):
            sys.exit(f"the quarantine path and action disagree: {record}")
        fields = [event["action"].encode(), exact(record["file"]["path"], own.get("path_base64"))]
        if "path" in quarantine:
            fields.append(exact(quarantine["path"], quarantine.get("path_base64")))
        out.write(b"\t".join(fields) + b"\n")
    if not records or records[-1]["event"]["action"] != "scan-summary":
        sys.exit("the report has no summary")


main()
