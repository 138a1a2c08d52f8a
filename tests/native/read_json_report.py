"""Reads a fixtarnel JSON Lines report and prints it in a form a shell test
can compare: one line per start-up value of a Windows disk,
"ACTION<TAB>VALUE[<TAB>BACKUP]", which must come before the files; one line
per file, "ACTION<TAB>PATH[<TAB>MOVED_TO]", with the exact bytes of each
path (taken from the *_base64 member where one is given); then "summary files=N folders=N infected=N could_not_open=N
removed=N". Fails on a line that is not one JSON object, on a summary that
is not last, and on a *_base64 member given for a path that is valid UTF-8.

    python3 read_json_report.py REPORT
"""
import base64
import json
import sys

ACTIONS = {"deleted", "moved", "found", "not-removed", "could-not-open"}
REGISTRY_ACTIONS = {"deleted", "found", "not-removed"}


def exact(record, key):
    text = record[key]
    if key + "_base64" not in record:
        return text.encode("utf-8")
    raw = base64.b64decode(record[key + "_base64"], validate=True)
    try:
        raw.decode("utf-8")
        sys.exit(f"{key}_base64 given for a valid UTF-8 name: {record}")
    except UnicodeDecodeError:
        pass
    if text != raw.decode("utf-8", "replace") and "\ufffd" not in text:
        sys.exit(f"{key} does not show its bytes: {record}")
    return raw


def main():
    out = sys.stdout.buffer
    with open(sys.argv[1], "rb") as report:
        lines = report.read().split(b"\n")
    if lines[-1] != b"":
        sys.exit("the report does not end with a line end")
    records = [json.loads(line) for line in lines[:-1]]
    for number, record in enumerate(records):
        if "summary" in record:
            if number != len(records) - 1:
                sys.exit("the summary is not the last line")
            s = record["summary"]
            if not isinstance(s["seconds"], (int, float)):
                sys.exit("the summary has no seconds")
            out.write(("summary files=%d folders=%d infected=%d could_not_open=%d removed=%d\n" % (
                s["files"], s["folders"], s["infected"], s["could_not_open"], s["removed"])).encode())
            continue
        if "registry" in record:
            if any("path" in earlier for earlier in records[:number]):
                sys.exit(f"a start-up value after a file: {record}")
            if record["action"] not in REGISTRY_ACTIONS:
                sys.exit(f"unknown action for a start-up value: {record}")
            if ("backup" in record) != (record["action"] == "deleted"):
                sys.exit(f"backup and action disagree: {record}")
            fields = [record["action"].encode(), record["registry"].encode()]
            if "backup" in record:
                fields.append(exact(record, "backup"))
            out.write(b"\t".join(fields) + b"\n")
            continue
        if record["action"] not in ACTIONS:
            sys.exit(f"unknown action: {record}")
        threat = record["threat"]
        if (threat is None) != (record["action"] == "could-not-open"):
            sys.exit(f"threat and action disagree: {record}")
        if threat not in (None, "Win32.Tarnel.A@mm", "Win32.Tarnel.A@mm(VBS)"):
            sys.exit(f"unknown threat: {record}")
        if ("moved_to" in record) != (record["action"] == "moved"):
            sys.exit(f"moved_to and action disagree: {record}")
        fields = [record["action"].encode(), exact(record, "path")]
        if "moved_to" in record:
            fields.append(exact(record, "moved_to"))
        out.write(b"\t".join(fields) + b"\n")
    if not records or "summary" not in records[-1]:
        sys.exit("the report has no summary")


main()
