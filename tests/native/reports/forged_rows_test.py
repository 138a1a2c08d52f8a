"""Names that try to forge rows: carriers whose names hold LF, CR LF, TAB,
backslashes and other control bytes. Every row of the listing, the log and
the quarantine's rows stays one row, with the name escaped; -z gives the
exact names in rows ended by NUL; the JSON report keeps exact bytes.

    python3 forged_rows_test.py FIXTARNEL FORGE_FILE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

fixtarnel, forge = sys.argv[1], sys.argv[2]
failures = []

# The name as it is on disk, and as a row writes it.
NAMES = [
    (b"c\nFORGED\tDELETED.exe", b"c\\nFORGED\\tDELETED.exe"),
    (b"d\r\nInfected files          0\r\n.exe", b"d\\r\\nInfected files          0\\r\\n.exe"),
    (b"back\\slash\\n.exe", b"back\\\\slash\\\\n.exe"),
    (b"ctl\x01\x1b[2J\x7f.exe", b"ctl\\x01\\x1b[2J\\x7f.exe"),
    (b"plain \xc3\xbc.exe", b"plain \xc3\xbc.exe"),
]


def check(what, ok, detail=b""):
    if not ok:
        failures.append(f"{what}: {detail!r}")


def run(*arguments):
    done = subprocess.run([fixtarnel, *arguments], capture_output=True, timeout=20)
    return done.returncode, done.stdout, done.stderr


def plant(tree):
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    for seed, (raw, _) in enumerate(NAMES, 1):
        subprocess.run([forge, os.path.join(tree.encode(), raw), "12288", "MZ", "d3f3cd54", str(seed)], check=True)


work = tempfile.mkdtemp(prefix="fixtarnel-forged-rows.")
try:
    tree = os.path.join(work, "tree")
    base = tree.encode() + b"/"
    plant(tree)

    # The listing and the log of a dry run, and the exact names in JSON.
    log, report = os.path.join(work, "scan.log"), os.path.join(work, "scan.json")
    status, out, err = run("-n", f"--log={log}", f"--json={report}", tree)
    check("dry run: status", status == 1, err)
    rows = out.split(b"\n")
    check("listing: one row per line", len(rows) == 2 * len(NAMES) + 2 and rows[-1] == b"", out)
    for raw, escaped in NAMES:
        check("listing: the threat row", base + escaped + b"\tinfected Win32.Tarnel.A@mm" in rows, escaped)
        check("listing: the found row", base + escaped + b"\tfound" in rows, escaped)
    lines = open(log, "rb").read().split(b"\r\n")
    # A run's header, the title, an empty line, a row per carrier, two totals.
    check("log: one line per row", len(lines) == 3 + len(NAMES) + 3 and lines[-1] == b"", lines)
    for raw, escaped in NAMES:
        check("log: the found line", base + escaped + b"    FOUND" in lines, escaped)
    check("log: the totals are the program's", lines[-3:] == [b"Infected files          5", b"Couldn't open           0", b""], lines)
    paths = set()
    for line in open(report, "rb"):
        document = json.loads(line)
        if "file" in document:
            paths.add(os.fsencode(document["file"]["path"]))
    check("JSON: exact names", paths == {base + raw for raw, _ in NAMES}, paths)

    # -z: rows ended by NUL, names as they are.
    status, out, err = run("-n", "-z", tree)
    rows = out.split(b"\0")
    check("-z: rows", len(rows) == 2 * len(NAMES) + 2 and rows[-1] == b"" and rows[-2].startswith(b"Scanned"), out)
    for raw, _ in NAMES:
        check("-z: the exact name", base + raw + b"\tfound" in rows, raw)

    # The quarantine: the log's MOVED lines, its listing, -z, and restores.
    quarantine = os.path.join(work, "q")
    moved_log = os.path.join(work, "move.log")
    status, out, err = run("--silent", f"--move={quarantine}", f"--log={moved_log}", tree)
    check("move: status", status == 1, err)
    lines = open(moved_log, "rb").read().split(b"\r\n")
    check("move: one log line per carrier", len(lines) == 3 + len(NAMES) + 3, lines)
    status, listing, err = run(f"--list-quarantine={quarantine}")
    rows = listing.split(b"\n")
    check("list: one row per item", len(rows) == len(NAMES) + 1 and all(r.count(b"\t") == 3 for r in rows[:-1]), listing)
    ids = {row.split(b"\t")[3]: row.split(b"\t")[0] for row in rows[:-1] if row.count(b"\t") == 3}
    check("list: escaped names", set(ids) == {base + escaped for _, escaped in NAMES}, ids)
    status, zero, err = run("-z", f"--list-quarantine={quarantine}")
    rows = zero.split(b"\0")
    check("list -z: exact names", {r.split(b"\t", 3)[3] for r in rows[:-1]} == {base + raw for raw, _ in NAMES}, zero)
    for raw, escaped in NAMES[:2]:
        item = ids.get(base + escaped, b"missing").decode()
        status, out, err = run(f"--restore={quarantine}", item)
        check("restore: row", out == item.encode() + b"\trestored to " + base + escaped + b"\n", out)
        check("restore: the carrier is back", os.path.exists(base + raw), raw)
    raw, escaped = NAMES[0]
    status, out, err = run(f"--restore={quarantine}", os.fsdecode(base + raw))
    check("refused restore: one row", out.count(b"\n") == 1 and out.startswith(base + escaped + b"\tnot restored"), out)
finally:
    shutil.rmtree(work, ignore_errors=True)

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("all forged rows checks passed")
