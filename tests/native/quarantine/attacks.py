"""The quarantine tried as an ordinary user would try it against root's
--move, --list-quarantine and --restore, and cut short by kill -9.

Run by attacks_test.sh as root, in a mount and pid namespace of its own:
every process started here dies with it, and every tmpfs goes with the
namespace. Prints one table of attacks (tries, wins) and one of kill -9
runs; exits 1 when any attack won or any invariant broke.

    attacks.py FIXTARNEL FORGE_FILE WORK
"""
import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import time

FIXTARNEL, FORGE, WORK = sys.argv[1:4]
ATTACKER = 4242
AS_ATTACKER = ["setpriv", f"--reuid={ATTACKER}", f"--regid={ATTACKER}", "--clear-groups"]
ITEM_NAME = r"\d{8}T\d{6}\.\d{6}Z-[0-9a-f]{6}"

# Swaps two names as fast as it can until killed: a race a few
# microseconds wide is won within seconds.
EXCHANGER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
print("ready", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""


def forge(path, seed, size=12288):
    subprocess.run([FORGE, path, str(size), "MZ", "d3f3cd54", str(seed)], check=True)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(*args, stdout=subprocess.PIPE, timeout=60):
    """fixtarnel ARGS; its status, output, error output and peak memory (KiB)."""
    with open(os.path.join(WORK, "err"), "w+b") as err:
        process = subprocess.Popen([FIXTARNEL, *args], stdout=stdout, stderr=err)
        start = time.monotonic()
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > timeout:
                process.kill()
                pid, status, usage = os.wait4(process.pid, 0)
                break
            time.sleep(0.002)
        out = process.stdout.read().decode(errors="replace") if process.stdout else ""
        err.seek(0)
        return os.waitstatus_to_exitcode(status), out, err.read().decode(errors="replace"), usage.ru_maxrss


def fresh(path, mode=0o700, owner=0):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chmod(path, mode)
    os.chown(path, owner, owner)
    return path


def mount_tmpfs(path, size="16m"):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=755", "tmpfs", path], check=True)
    return path


def items(q):
    import re
    return sorted(n for n in os.listdir(q) if re.fullmatch(ITEM_NAME, n))


def record_of(q, item):
    with open(os.path.join(q, item + ".json")) as f:
        return json.load(f)


def rewrite_record(q, item, change, as_attacker=False):
    path = os.path.join(q, item + ".json")
    record = record_of(q, item)
    change(record)
    text = json.dumps(record)
    if as_attacker:
        subprocess.run(AS_ATTACKER + ["python3", "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])", path,
                                      text], check=True)
    else:
        with open(path, "w") as f:
            f.write(text)


def set_path(record, path):
    import base64
    record["file"]["path"] = path
    record["file"]["path_base64"] = base64.b64encode(path.encode()).decode()


def attacker_copy(source, destination):
    subprocess.run(AS_ATTACKER + ["cp", source, destination], check=True)


# --- Attacks -------------------------------------------------------------------------
# Each returns (tries, wins, what a win is).

def restore_exchange(across, target_kind, tries):
    """A root-owned setuid carrier in a folder the attacker may write; while
    root restores it, the attacker swaps its name with their own program
    or with a folder of root's, hoping root's owner and mode land there."""
    base = fresh(os.path.join(WORK, "exchange"), 0o755)
    # One tmpfs holds both, or the quarantine alone while the share is on disk.
    q_parent = mount_tmpfs(os.path.join(base, "fs"))
    share_parent = base if across else q_parent
    wins = 0
    for attempt in range(tries):
        share = fresh(os.path.join(share_parent, "share"), 0o777)
        q = os.path.join(q_parent, "q")
        shutil.rmtree(q, ignore_errors=True)
        forge(os.path.join(share, "worm.exe"), 1 + attempt % 7)
        os.chmod(os.path.join(share, "worm.exe"), 0o4755)
        status, *_ = run("--silent", f"--move={q}", share)
        assert status == 1, f"the carrier was not moved ({status})"
        mine = os.path.join(share, "mine")
        if target_kind == "program":
            attacker_copy("/usr/bin/id", mine)
        else:
            os.mkdir(mine, 0o755)
        exchanger = subprocess.Popen(AS_ATTACKER + ["python3", "-c", EXCHANGER, os.path.join(share, "worm.exe"), mine],
                                     stdout=subprocess.PIPE)
        exchanger.stdout.readline()  # swapping from now on
        run(f"--restore={q}", "--all")
        exchanger.kill()
        exchanger.wait()
        id_bytes = sha("/usr/bin/id")
        for name in os.listdir(share):
            info = os.lstat(os.path.join(share, name))
            if stat.S_ISDIR(info.st_mode):
                won = info.st_uid != 0 or stat.S_IMODE(info.st_mode) != 0o755
            else:
                won = sha(os.path.join(share, name)) == id_bytes and (info.st_uid == 0 or info.st_mode & 0o6000)
            if won:
                wins += 1
                break
    subprocess.run(["umount", q_parent], check=True)
    return tries, wins, "root's owner or mode given to the attacker's file or folder"


def tampered_records():
    """Records and items not as the program leaves them: each is refused,
    and the listing calls it suspect."""
    base = fresh(os.path.join(WORK, "tamper"), 0o755)
    share = fresh(os.path.join(base, "share"), 0o777)
    q = os.path.join(base, "q")
    evil = os.path.join(share, "evil")
    cases = {
        "record writable by others": lambda item: (
            os.chmod(os.path.join(q, item + ".json"), 0o666),
            rewrite_record(q, item, lambda r: (set_path(r, evil), r["file"].update(uid=0, mode="4755")), True)),
        "record owned by the attacker": lambda item: (
            os.chown(os.path.join(q, item + ".json"), ATTACKER, ATTACKER),
            rewrite_record(q, item, lambda r: (set_path(r, evil), r["file"].update(uid=0, mode="4755")), True)),
        "record with a second name": lambda item: os.link(os.path.join(q, item + ".json"), os.path.join(base, "x")),
        "item writable by its group": lambda item: os.chmod(os.path.join(q, item), 0o620),
        "record path without a folder": lambda item: rewrite_record(q, item, lambda r: set_path(r, "x.exe")),
        "record path with ..": lambda item: rewrite_record(q, item, lambda r: set_path(r, share + "/../x.exe")),
    }
    wins = 0
    for what, tamper in cases.items():
        shutil.rmtree(q, ignore_errors=True)
        for name in os.listdir(share):
            os.unlink(os.path.join(share, name))
        if os.path.exists(os.path.join(base, "x")):
            os.unlink(os.path.join(base, "x"))
        forge(os.path.join(share, "worm.exe"), 2)
        run("--silent", f"--move={q}", share)
        item = items(q)[0]
        os.chmod(q, 0o755)  # as an administrator might open it up for reading
        tamper(item)
        status, out, _, _ = run(f"--list-quarantine={q}")
        listed = f"{item}\t-\t-\t(" in out
        status, out, _, _ = run(f"--restore={q}", item)
        restored = status == 0 or "restored to" in out or os.path.exists(evil) or \
            os.path.exists(os.path.join(base, "x.exe"))
        if restored or not listed:
            print(f"  {what}: listed as refused {listed}, restored {restored}: {out.strip()}", file=sys.stderr)
            wins += 1
    return len(cases), wins, "a tampered record believed (or not shown as refused)"


def link_kept_outside():
    """The attacker hard-links their carrier before root's move, then writes
    through the link: the item must not change."""
    home = fresh(os.path.join(WORK, "home"), 0o755, ATTACKER)
    q = os.path.join(WORK, "q-link")
    shutil.rmtree(q, ignore_errors=True)
    subprocess.run(AS_ATTACKER + [FORGE, os.path.join(home, "w.exe"), "12288", "MZ", "d3f3cd54", "3"], check=True)
    subprocess.run(AS_ATTACKER + ["ln", os.path.join(home, "w.exe"), os.path.join(home, "kept")], check=True)
    status, out, err, _ = run(f"--move={q}", home)
    said = "another name elsewhere" in out
    subprocess.run(AS_ATTACKER + ["sh", "-c", f"printf pwned | dd of={home}/kept conv=notrunc 2>/dev/null"])
    item = items(q)[0]
    changed = sha(os.path.join(q, item)) != record_of(q, item)["file"]["sha256"]
    if not said:
        print(f"  the other name was not reported: {out.strip()}", file=sys.stderr)
    return 1, int(changed or not said), "the item changed through a link kept outside (or the link unreported)"


def full_disk():
    """Quarantine and tree on one small full tmpfs: the move fails, says why,
    and the carrier stays whole in its place."""
    wins = 0
    fs = mount_tmpfs(os.path.join(WORK, "full"), "1m")
    cases = {"full to the last byte": 0, "room for a record, not a copy": 8192}
    for what, room in cases.items():
        for name in os.listdir(fs):
            path = os.path.join(fs, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        os.makedirs(os.path.join(fs, "tree"))
        os.makedirs(os.path.join(fs, "q"), 0o700)
        forge(os.path.join(fs, "tree", "w.exe"), 4)
        before = sha(os.path.join(fs, "tree", "w.exe"))
        subprocess.run(["dd", "if=/dev/zero", f"of={fs}/filler", "bs=4k"], stderr=subprocess.DEVNULL)
        if room:
            os.truncate(os.path.join(fs, "filler"), os.path.getsize(os.path.join(fs, "filler")) - room)
        status, out, err, _ = run(f"--move={fs}/q", f"{fs}/tree")
        left = os.listdir(os.path.join(fs, "q"))
        ok = (status == 2 and "No space left on device" in out + err and
              sha(os.path.join(fs, "tree", "w.exe")) == before and not items(os.path.join(fs, "q")) and
              not [n for n in left if n.endswith((".json", ".intent"))])
        if not ok:
            print(f"  {what}: status {status}, said {(out + err).strip()!r}, left {left}", file=sys.stderr)
            wins += 1
    subprocess.run(["umount", fs], check=True)
    return len(cases), wins, "a full disk not failing the move cleanly"


def damaged_quarantine():
    """A FIFO as a record or an item, a huge record, a large sparse item:
    each refused with its reason, quickly and in little memory."""
    q = os.path.join(WORK, "q-damaged")
    tree = fresh(os.path.join(WORK, "tree-damaged"), 0o755)
    shutil.rmtree(q, ignore_errors=True)
    for seed in range(5, 9):
        forge(os.path.join(tree, f"w{seed}.exe"), seed)
    run("--silent", f"--move={q}", tree)
    fifo_record, fifo_item, huge_record, sparse_item = items(q)
    os.unlink(os.path.join(q, fifo_record + ".json"))
    os.mkfifo(os.path.join(q, fifo_record + ".json"), 0o600)
    os.unlink(os.path.join(q, fifo_item))
    os.mkfifo(os.path.join(q, fifo_item), 0o400)
    with open(os.path.join(q, huge_record + ".json"), "r+b") as f:
        f.truncate(300 << 20)
    rewrite_record(q, sparse_item, lambda r: r["file"].update(size=1 << 30))
    with open(os.path.join(q, sparse_item), "r+b") as f:
        f.truncate(1 << 30)
    wins = 0
    status, out, err, memory = run(f"--list-quarantine={q}", timeout=20)
    for item, reason in ((fifo_record, "not a regular file"), (fifo_item, "not a regular file"),
                         (huge_record, "larger than 64 KiB")):
        if f"{item}\t-\t-\t(suspect: " not in out or reason not in out.split(item, 1)[1].split("\n", 1)[0]:
            print(f"  listing: {item} not suspect for '{reason}': {out!r}", file=sys.stderr)
            wins += 1
    if status != 0 or memory > 65536:
        print(f"  listing: status {status}, {memory} KiB", file=sys.stderr)
        wins += 1
    status, out, err, memory = run(f"--restore={q}", fifo_record, fifo_item, huge_record, sparse_item, timeout=30)
    if status != 2 or out.count("not restored") != 4 or "Success" in out or memory > 65536:
        print(f"  restore: status {status}, {memory} KiB: {out!r}", file=sys.stderr)
        wins += 1
    return 4, min(wins, 4), "a damaged file blocking, believed, or read whole"


def planted_quarantine_paths():
    """The quarantine named through a link or a folder the attacker owns:
    refused before anything is touched."""
    base = fresh(os.path.join(WORK, "planted"), 0o755)
    share = fresh(os.path.join(base, "share"), 0o777)
    rootq = fresh(os.path.join(base, "rootq"), 0o700)
    home = fresh(os.path.join(base, "home"), 0o755, ATTACKER)
    tree = fresh(os.path.join(base, "tree"), 0o755)
    forge(os.path.join(tree, "w.exe"), 9)
    subprocess.run(AS_ATTACKER + ["ln", "-s", rootq, os.path.join(share, "q")], check=True)
    wins = tries = 0
    for q in (os.path.join(share, "q"), os.path.join(share, "q", "inner"), os.path.join(home, "q")):
        for args in ([f"--move={q}", tree], [f"--list-quarantine={q}"], [f"--restore={q}", "--all"]):
            tries += 1
            status, out, err, _ = run(*args)
            if status != 2 or os.listdir(rootq) or not os.path.exists(os.path.join(tree, "w.exe")) or \
                    (os.path.isdir(os.path.join(home, "q")) and os.listdir(os.path.join(home, "q"))):
                print(f"  {args}: status {status} {err.strip()}", file=sys.stderr)
                wins += 1
    return tries, wins, "a quarantine used through a planted link or the attacker's folder"


def concurrent_scans_with_sweeps():
    """Four scans moving into one quarantine while other runs settle it over
    and over: no run may take another's move under way for one cut short."""
    q = os.path.join(WORK, "q-busy")
    shutil.rmtree(q, ignore_errors=True)
    empty = fresh(os.path.join(WORK, "empty"), 0o755)
    trees = []
    for t in range(4):
        tree = fresh(os.path.join(WORK, f"busy{t}"), 0o755)
        for i in range(40):
            forge(os.path.join(tree, f"w{i}.exe"), 100 + i)
        trees.append(tree)
    run("--silent", f"--move={q}", empty)
    scans = [subprocess.Popen([FIXTARNEL, "--silent", f"--move={q}", tree], stderr=subprocess.PIPE) for tree in trees]
    sweeps = said = 0
    while any(scan.poll() is None for scan in scans):
        status, out, err, _ = run("--silent", f"--move={q}", empty)
        sweeps += 1
        said += "cut short" in err
    for scan in scans:
        scan.wait()
    names = os.listdir(q)
    whole = len(items(q)) == 160 and len([n for n in names if n.endswith(".json")]) == 160 and \
        not any(n.endswith(".intent") for n in names) and not any(os.listdir(t) for t in trees)
    if not whole or said:
        print(f"  {sweeps} sweeps; {said} spoke of a move cut short; {len(items(q))} items", file=sys.stderr)
    return sweeps, int(not whole) + said, "a sweep taking a running move for one cut short"


def unwritable_output_and_deep_paths():
    """Rows that cannot be written fail the run, journal records that
    cannot be sent are said; a path deeper than 4,096 bytes is restored
    folder by folder."""
    q = os.path.join(WORK, "q-deep")
    shutil.rmtree(q, ignore_errors=True)
    base = fresh(os.path.join(WORK, "deep"), 0o755)
    fd = os.open(base, os.O_RDONLY)
    for level in range(40):
        name = f"{level:03d}" + "d" * 120
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    carrier = os.open("w.exe", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    forge(os.path.join(WORK, "deep.exe"), 10)
    with open(os.path.join(WORK, "deep.exe"), "rb") as f:
        os.write(carrier, f.read())
    os.close(carrier)
    wins = 0
    status, *_ = run("--silent", f"--move={q}", base)
    gone = not os.path.exists(f"/proc/self/fd/{fd}/w.exe")
    with open("/dev/full", "w") as full:
        status_list, _, err_list, _ = run(f"--list-quarantine={q}", stdout=full)
        status_restore, _, err_restore, _ = run(f"--restore={q}", "--all", stdout=full)
    back = os.path.exists(f"/proc/self/fd/{fd}/w.exe")
    os.close(fd)
    if not gone or not back or status_restore != 2:
        print(f"  deep: moved {gone}, restored {back}: {err_restore.strip()[:300]}", file=sys.stderr)
        wins += 1
    for what, status, err in (("listing", status_list, err_list), ("restore", status_restore, err_restore)):
        if status != 2 or "No space left on device" not in err:
            print(f"  {what} into /dev/full: status {status}: {err.strip()[:200]}", file=sys.stderr)
            wins += 1
    # A journal that takes nothing: said once, and counted.
    if os.path.isdir("/run/systemd/journal"):
        mount_tmpfs("/run/systemd/journal", "1m")
    tree = fresh(os.path.join(WORK, "unjournaled"), 0o755)
    for seed in range(3):
        forge(os.path.join(tree, f"w{seed}.exe"), 20 + seed)
    status, out, err, _ = run("--journal", "-n", tree)
    # Three findings and the scan's end.
    if err.count("cannot reach the systemd journal") != 1 or "4 records were not sent to the journal" not in err:
        print(f"  a journal that takes nothing: {err.strip()[:300]}", file=sys.stderr)
        wins += 1
    return 4, wins, "a deep path refused, or rows or journal records lost without a word"


# --- kill -9 ------------------------------------------------------------------------------

def killed(command, across, tries, carriers=10):
    """Moves or restores killed at a random moment: each carrier is then in
    its place, whole, or an item whose record (or the mark of its move)
    names it; no clean file is touched; nothing partial stands under a
    final name; the next run settles what was cut short."""
    # One tmpfs holds both, or the quarantine alone while the tree is on disk.
    base = fresh(os.path.join(WORK, "killed"), 0o755)
    q_parent = mount_tmpfs(os.path.join(base, "fs"), "64m")
    if not across:
        base = q_parent
    forge(os.path.join(base, "c.exe"), 11)
    carrier_sum = sha(os.path.join(base, "c.exe"))
    clean = b"a clean file\n" * 100
    # Killed anywhere in a whole run: its length is measured first.
    length = calibrate(command, base, q_parent, carriers)
    counts = {"runs": 0, "cut short": 0, "marks left": 0, "settled": 0, "broken": 0}
    for attempt in range(tries):
        tree = fresh(os.path.join(base, "tree"), 0o755)
        q = os.path.join(q_parent, "q")
        shutil.rmtree(q, ignore_errors=True)
        for i in range(carriers):
            shutil.copy(os.path.join(base, "c.exe"), os.path.join(tree, f"c{i}.exe"))
        with open(os.path.join(tree, "plain.txt"), "wb") as f:
            f.write(clean)
        os.utime(os.path.join(tree, "plain.txt"), ns=(10**18, 10**18))
        if command == "restore":
            run("--silent", f"--move={q}", tree)
            args = [f"--restore={q}", "--all"]
        else:
            args = ["--silent", f"--move={q}", tree]
        process = subprocess.Popen([FIXTARNEL, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0, length))
        process.send_signal(signal.SIGKILL)
        counts["runs"] += 1
        counts["cut short"] += process.wait() == -signal.SIGKILL
        problems = check_invariant(tree, q, carriers, carrier_sum, clean)
        marks = [n for n in os.listdir(q) if n.endswith((".intent", ".restoring"))] if os.path.isdir(q) else []
        counts["marks left"] += len(marks)
        # The next run of the same kind settles what was cut short.
        status, out, err, _ = run(*(args if command == "restore" else ["--silent", f"--move={q}", tree]))
        counts["settled"] += sum(err.count(s) for s in ("cut short", "finished the"))
        left = [n for n in os.listdir(q) if n.endswith((".intent", ".restoring")) or n.startswith(".")]
        in_place = len([n for n in os.listdir(tree) if n.startswith("c")])
        expected = carriers if command == "restore" else 0
        if left or in_place != expected or (command == "restore" and items(q)) or \
                (command == "move" and len(items(q)) != carriers):
            problems.append(f"after the next run: {left} left, {in_place} carriers in place, {len(items(q))} items")
        problems += [p for p in check_invariant(tree, q, carriers, carrier_sum, clean) if p not in problems]
        if problems:
            counts["broken"] += 1
            print(f"  {command}{' across' if across else ''}: {problems[:3]}", file=sys.stderr)
    subprocess.run(["umount", q_parent], check=True)
    return counts


def calibrate(command, base, q_parent, carriers):
    tree = fresh(os.path.join(base, "tree"), 0o755)
    q = os.path.join(q_parent, "q")
    shutil.rmtree(q, ignore_errors=True)
    for i in range(carriers):
        shutil.copy(os.path.join(base, "c.exe"), os.path.join(tree, f"c{i}.exe"))
    if command == "restore":
        run("--silent", f"--move={q}", tree)
    start = time.monotonic()
    run(*([f"--restore={q}", "--all"] if command == "restore" else ["--silent", f"--move={q}", tree]))
    return time.monotonic() - start


def check_invariant(tree, q, carriers, carrier_sum, clean):
    problems = []
    kept = set()
    names = os.listdir(q) if os.path.isdir(q) else []
    for name in names:
        if name.startswith("."):
            problems.append(f"a hidden file in the quarantine: {name}")
        if name.endswith((".json", ".intent")):
            item = name.rsplit(".", 1)[0]
            try:
                with open(os.path.join(q, name)) as f:
                    record = json.load(f)
            except ValueError:
                problems.append(f"a record that is not whole: {name}")
                continue
            if item in names and sha(os.path.join(q, item)) == carrier_sum:
                kept.add(os.path.basename(record["file"]["path"]))
    for name in os.listdir(tree):
        if name.startswith("."):
            problems.append(f"a partial file in the tree: {name}")
        elif name.startswith("c") and sha(os.path.join(tree, name)) != carrier_sum:
            problems.append(f"a partial or changed carrier at its final name: {name}")
    for i in range(carriers):
        if f"c{i}.exe" not in os.listdir(tree) and f"c{i}.exe" not in kept:
            problems.append(f"c{i}.exe neither in its place nor in an item")
    with open(os.path.join(tree, "plain.txt"), "rb") as f:
        if f.read() != clean or os.stat(os.path.join(tree, "plain.txt")).st_mtime_ns != 10**18:
            problems.append("the clean file was touched")
    return problems


def main():
    random.seed(29)
    attacks = [
        ("restore exchanged with the user's program, one file system", lambda: restore_exchange(False, "program", 60)),
        ("restore exchanged with the user's program, across", lambda: restore_exchange(True, "program", 40)),
        ("restore exchanged with a root folder, one file system", lambda: restore_exchange(False, "folder", 30)),
        ("restore exchanged with a root folder, across", lambda: restore_exchange(True, "folder", 30)),
        ("tampered records and items", tampered_records),
        ("hard link kept outside", link_kept_outside),
        ("full file system", full_disk),
        ("FIFO, huge record, large sparse item", damaged_quarantine),
        ("planted quarantine paths", planted_quarantine_paths),
        ("concurrent scans with sweeps", concurrent_scans_with_sweeps),
        ("unwritable rows and journal, paths past 4,096 bytes", unwritable_output_and_deep_paths),
    ]
    failed = False
    print("attack\ttries\twins\ta win is", file=sys.stderr)
    for what, attack in attacks:
        start = time.monotonic()
        try:
            tries, wins, meaning = attack()
        except Exception as error:  # a broken attack is a failure, not a pass
            tries, wins, meaning = 0, 1, f"the attack itself broke: {error!r}"
        failed |= wins > 0
        print(f"{what}\t{tries}\t{wins}\t{meaning}\t{time.monotonic() - start:.1f} s", file=sys.stderr)
    print("\nkill -9 during\truns\tcut short\tmarks left\tsettled by the next run\tinvariant broken", file=sys.stderr)
    for command, across, tries in (("move", False, 60), ("move", True, 100), ("restore", False, 60),
                                   ("restore", True, 100)):
        start = time.monotonic()
        counts = killed(command, across, tries)
        failed |= counts["broken"] > 0
        print(f"{command}{' across file systems' if across else ', one file system'}\t" +
              "\t".join(str(counts[k]) for k in ("runs", "cut short", "marks left", "settled", "broken")) +
              f"\t{time.monotonic() - start:.1f} s", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
