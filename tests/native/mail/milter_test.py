#!/usr/bin/env python3
"""The mail filter behind a real Postfix. Runs as root inside namespaces of
its own (milter_test.sh starts it there): its own network with two client
addresses, and its own mounts, where a private /etc/postfix names the
test's configuration folder. Postfix, the filter and a mail sink that
Postfix relays to are all children of this script, in its own process
namespace, so they die with it.

    milter_test.py FIXTARNEL FORGE_FILE ECS_MODULE_DIR
"""
import base64
import email
import email.policy
import glob
import gzip
import io
import json
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile
import zlib
from email.message import EmailMessage

from private_postfix import configure, private_network, unmount, wait_for_port

FIXTARNEL, FORGE, ECS = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.path.dirname(HERE)
SMTP_PORT, MILTER_PORT, SINK_PORT = 2525, 10025, 2626
OTHER_CLIENT = "10.77.0.2"   # an internal PC, by --internal
SIZE_LIMIT = 2 << 20

failures = []


def fail(what):
    failures.append(what)
    print(f"FAIL: {what}", file=sys.stderr)


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


# ---------------------------------------------------------------- the world

def postfix_settings():
    return [
        "mynetworks = 127.0.0.0/8 10.77.0.0/24",
        f"relayhost = [127.0.0.1]:{SINK_PORT}",
        f"smtpd_milters = inet:127.0.0.1:{MILTER_PORT}",
        "milter_default_action = tempfail",
        "message_size_limit = 10240000",
    ]


class Sink(threading.Thread):
    """Where Postfix relays what it accepted: each message's bytes."""

    def __init__(self):
        super().__init__(daemon=True)
        self.messages = []
        self.listener = socket.create_server(("127.0.0.1", SINK_PORT))

    def run(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        reader = connection.makefile("rb")
        connection.sendall(b"220 sink\r\n")
        while True:
            line = reader.readline()
            if not line:
                return
            verb = line[:4].upper()
            if verb == b"DATA":
                connection.sendall(b"354 go on\r\n")
                data = b""
                while (line := reader.readline()) not in (b".\r\n", b""):
                    data += line[1:] if line.startswith(b"..") else line
                self.messages.append(data)
                connection.sendall(b"250 kept\r\n")
            elif verb == b"QUIT":
                connection.sendall(b"221 bye\r\n")
                return
            elif verb == b"EHLO":
                connection.sendall(b"250-sink\r\n250 8BITMIME\r\n")
            else:
                connection.sendall(b"250 ok\r\n")

    def find(self, subject, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            for data in self.messages:
                message = email.message_from_bytes(data, policy=email.policy.default)
                if message["Subject"] == subject:
                    return message
            time.sleep(0.05)
        return None


class Milter:
    def __init__(self, work, name, *options):
        self.json = os.path.join(work, f"{name}.json")
        self.rows = open(os.path.join(work, f"{name}.rows"), "w+")
        self.errors = open(os.path.join(work, f"{name}.err"), "w+")
        self.process = subprocess.Popen(
            [FIXTARNEL, f"--milter=inet:{MILTER_PORT}@127.0.0.1", f"--json={self.json}", *options],
            stdout=self.rows, stderr=self.errors)
        wait_for_port(MILTER_PORT, self.process, "the milter")

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        status = self.process.wait(timeout=20)
        for _ in range(100):  # the port is free before the next one starts
            try:
                socket.create_connection(("127.0.0.1", MILTER_PORT), timeout=1).close()
                time.sleep(0.05)
            except OSError:
                break
        return status

    def objects(self):
        with open(self.json) as report:
            return [json.loads(line) for line in report]

    def text(self, which):
        which.seek(0)
        return which.read()


# ------------------------------------------------------------- the messages

def forge(work, name, size, head, checksum, seed):
    path = os.path.join(work, name)
    run(FORGE, path, str(size), head, checksum, str(seed))
    with open(path, "rb") as file:
        return file.read()


def message(subject, sender="ann@pc.test.example"):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = "boss@elsewhere.example"
    m["Subject"] = subject
    m["Message-ID"] = f"<{subject.replace(' ', '.')}@pc.test.example>"
    m.set_content("Have a look at this.\n")
    return m


def with_attachment(subject, data, name, maintype="application", subtype="octet-stream", cte=None):
    m = message(subject)
    m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name, **({"cte": cte} if cte else {}))
    return m.as_bytes()


def zipped(members, compression):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return out.getvalue()


def tar_gz(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def raw_message(subject, content_type, body):
    return (f"From: ann@pc.test.example\r\nTo: boss@elsewhere.example\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@pc.test.example>\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: {content_type}\r\n\r\n").encode() + body


def wrapped_base64(data, junk=b""):
    text = base64.encodebytes(data)
    lines = text.split(b"\n")
    return b"\r\n".join(line + (junk if i % 7 == 3 else b"") for i, line in enumerate(lines))


def build_cases(work):
    exe = forge(work, "worm.exe", 12288, "MZ", "d3f3cd54", 1)
    vbs = forge(work, "worm.vbs", 1224, "'I", "417f7abe", 2)
    other = forge(work, "other.exe", 12288, "MZ", "01234567", 3)       # a carrier's head and size, not its sum
    random_bytes = forge(work, "random.bin", 12288, "ab", "89abcdef", 4)
    text_part = (b"The minutes of the meeting, padded to a carrier's size.\n" * 300)[:12288]

    forwarded = message("inner")
    forwarded.add_attachment(exe, maintype="application", subtype="octet-stream", filename="inner.exe")
    outer = message("forwarded")
    outer.add_attachment(forwarded)

    uuencoded = message("uuencoded")
    uu_lines = ["begin 644 photo.exe"]
    for at in range(0, len(exe), 45):
        chunk = exe[at:at + 45]
        uu_lines.append(__import__("binascii").b2a_uu(chunk).decode().rstrip("\n"))
    uu_lines += ["`", "end"]
    uuencoded.set_content("See below.\n\n" + "\n".join(uu_lines) + "\n\nBye.\n")

    boundary = "b0undary"
    attachment = (f"--{boundary}\r\nContent-Type: text/plain\r\n\r\nhello\r\n--{boundary}\r\n"
                  "Content-Type: application/octet-stream; name=\"photo.exe\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"photo.exe\"\r\n\r\n").encode()
    unclosed = raw_message("no closing boundary", f"multipart/mixed; boundary=\"{boundary}\"",
                           attachment + wrapped_base64(exe) + b"\r\n")
    stray = raw_message("broken base64", f"multipart/mixed; boundary=\"{boundary}\"",
                        attachment + wrapped_base64(exe, b"!*\x01") + f"\r\n--{boundary}--\r\n".encode())

    inner_zip = zipped([("photo.exe", exe)], zipfile.ZIP_DEFLATED)
    zeros = bytes(4 << 20)
    bomb = zipped([(f"zeros{i}.bin", zeros) for i in range(256)], zipfile.ZIP_DEFLATED)   # 1 GiB inflated
    gz_bomb = tar_gz([("zeros.bin", bytes(256 << 20))])                                 # beyond --max-decoded
    deep = exe
    for level in range(20):
        deep = zipped([(f"level{level}.zip" if level else "photo.exe", deep)], zipfile.ZIP_STORED)

    subprocess.run(["zip", "-q", "-P", "secret", "-j", os.path.join(work, "locked.zip"),
                    os.path.join(work, "worm.exe")], check=True)
    with open(os.path.join(work, "locked.zip"), "rb") as file:
        encrypted = file.read()

    forged_header = message("forged check header")
    forged_header["X-FixTarnel"] = "fixtarnel 1.0.0: no carrier found"
    too_large = with_attachment("over the size limit", exe + bytes(SIZE_LIMIT), "big.bin")
    hostile_name = with_attachment("hostile name", exe, "100%\r\n250 ok\u00e9.exe")

    # name, message, SMTP code, words the reply holds, client address
    return exe, [
        ("base64", with_attachment("base64", exe, "photo.exe"), 550, "photo.exe", "127.0.0.1"),
        ("quoted-printable", with_attachment("quoted-printable", vbs, "love.vbs", "text", "plain", "quoted-printable"),
         550, "Win32.Tarnel.A@mm(VBS)", "127.0.0.1"),
        ("uuencoded in a text body", uuencoded.as_bytes(), 550, "photo.exe", "127.0.0.1"),
        ("inside a forwarded message", outer.as_bytes(), 550, "inner.exe", "127.0.0.1"),
        ("zip, stored", with_attachment("zip stored", zipped([("a/photo.exe", exe)], zipfile.ZIP_STORED), "pics.zip"),
         550, "pics.zip/a/photo.exe", OTHER_CLIENT),
        ("zip, deflated", with_attachment("zip deflated", zipped([("photo.exe", exe)], zipfile.ZIP_DEFLATED),
                                          "pics.zip"), 550, "pics.zip/photo.exe", OTHER_CLIENT),
        ("tar.gz", with_attachment("tar.gz", tar_gz([("x/love.vbs", vbs)]), "pics.tgz"), 550, "pics.tgz/x/love.vbs",
         "127.0.0.1"),
        # as `cat a.gz b.gz` makes it: the content runs on through every member
        ("gzip of two members", with_attachment("two gzip members", gzip.compress(exe[:100]) + gzip.compress(exe[100:]),
                                                "photo.exe.gz"), 550, "photo.exe.gz", "127.0.0.1"),
        ("zip inside zip", with_attachment("zip in zip", zipped([("inner.zip", inner_zip)], zipfile.ZIP_DEFLATED),
                                           "outer.zip"), 550, "outer.zip/inner.zip/photo.exe", "127.0.0.1"),
        ("no closing boundary", unclosed, 550, "photo.exe", "127.0.0.1"),
        ("stray bytes in base64", stray, 550, "photo.exe", "127.0.0.1"),
        ("hostile attachment name", hostile_name, 550, "100%??250 ok??.exe", "127.0.0.1"),
        ("12,288 other bytes", with_attachment("other bytes", random_bytes, "data.exe"), 250, "", "127.0.0.1"),
        ("a carrier's head, another checksum", with_attachment("other checksum", other, "photo.exe"), 250, "",
         "127.0.0.1"),
        ("a carrier-sized text part", with_attachment("text part", text_part, "notes.txt", "text", "plain"), 250, "",
         "127.0.0.1"),
        ("a forged check header", forged_header.as_bytes(), 250, "", "127.0.0.1"),
        ("over the size limit", too_large, 250, "", "127.0.0.1"),
        ("a zip bomb", with_attachment("zip bomb", bomb, "bomb.zip"), 250, "", "127.0.0.1"),
        ("a tar.gz bomb", with_attachment("tar.gz bomb", gz_bomb, "bomb.tgz"), 250, "", "127.0.0.1"),
        ("nested beyond the limit", with_attachment("too deep", deep, "deep.zip"), 250, "", "127.0.0.1"),
        ("an encrypted member", with_attachment("encrypted", encrypted, "locked.zip"), 250, "", "127.0.0.1"),
    ]


HELO = {"127.0.0.1": "pc-ann.test.example", OTHER_CLIENT: "pc-bob.test.example"}


def send(data, source):
    """The SMTP reply to the whole message: its code and words."""
    with smtplib.SMTP("127.0.0.1" if source == "127.0.0.1" else "10.77.0.2", SMTP_PORT,
                      source_address=(source, 0), local_hostname=HELO[source], timeout=60) as client:
        try:
            client.sendmail("ann@pc.test.example", ["boss@elsewhere.example"], data)
            return 250, ""
        except smtplib.SMTPDataError as refusal:
            return refusal.smtp_code, refusal.smtp_error.decode("ascii", "replace")


def header_of(sink, subject):
    delivered = sink.find(subject)
    return None if delivered is None else delivered.get_all("X-FixTarnel") or []


# ----------------------------------------------------------------- the test

def main():
    if os.geteuid() != 0:
        print("SKIP: the mail test needs root, for Postfix and namespaces", file=sys.stderr)
        return 77
    private_network(OTHER_CLIENT)
    work = tempfile.mkdtemp(prefix="fixtarnel-mail.", dir="/var/tmp")
    os.chmod(work, 0o755)
    try:
        return test(work)
    finally:
        unmount()
        shutil.rmtree(work, ignore_errors=True)


def test(work):
    conf = configure(work, SMTP_PORT, postfix_settings())
    sink = Sink()
    sink.start()
    os.makedirs("/run/systemd/journal", exist_ok=True)
    run("mount", "-t", "tmpfs", "tmpfs", "/run/systemd/journal")
    journal_out = os.path.join(work, "journal.jsonl")
    listener = subprocess.Popen([sys.executable, os.path.join(NATIVE, "journal_listener.py"),
                                 "/run/systemd/journal/socket", journal_out])
    quarantine = os.path.join(work, "q")
    milter = Milter(work, "reject", f"--move={quarantine}", "--journal", "--internal=10.77.0.0/24",
                    f"--max-message-size={SIZE_LIMIT}", "--max-decoded=64M", "--max-depth=8")
    postfix_log = open(os.path.join(work, "postfix.log"), "w+")
    postfix = subprocess.Popen(["postfix", "-c", conf, "start-fg"], stdout=postfix_log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(SMTP_PORT, postfix, "Postfix")
        return table(work, conf, sink, milter, quarantine, journal_out)
    except SystemExit as stop:
        fail(str(stop))
        return 1
    finally:
        for process in (postfix, listener, milter.process):
            if process.poll() is None:
                process.kill()
        postfix.wait()
        if failures:
            postfix_log.seek(0)
            print("--- Postfix's log\n" + postfix_log.read()[-6000:], file=sys.stderr)
            print("--- the milter's errors\n" + milter.text(milter.errors)[-3000:], file=sys.stderr)


def table(work, conf, sink, milter, quarantine, journal_out):
    exe, cases = build_cases(work)
    refused = 0
    for name, data, code, words, source in cases:
        started = time.monotonic()
        got, reply = send(data, source)
        seconds = time.monotonic() - started
        print(f"{name:40} {got} {reply[:110]}  ({seconds:.2f} s)")
        if got != code or words not in reply:
            fail(f"{name}: expected {code} with '{words}', got {got} {reply!r}")
        if not all(32 <= ord(c) < 127 for c in reply):
            fail(f"{name}: the reply is not printable ASCII: {reply!r}")
        refused += got == 550

    # What Postfix passed on carries our header alone, and says what was not checked.
    expected_headers = {
        "text part": "no carrier found",
        "forged check header": "no carrier found",
        "over the size limit": "not fully checked: larger than",
        "zip bomb": "no carrier found",
        "tar.gz bomb": "not fully checked: more than",
        "too deep": "not fully checked: nested deeper than 8",
        "encrypted": "not fully checked: encrypted: locked.zip/worm.exe",
    }
    for subject, words in expected_headers.items():
        headers = header_of(sink, subject)
        if headers is None or len(headers) != 1 or words not in str(headers[0]):
            fail(f"'{subject}' was passed on with the check headers {headers}, not one saying '{words}'")

    # The summary on demand, then at the end.
    milter.process.send_signal(signal.SIGUSR1)
    time.sleep(0.5)
    if milter.stop() != 0:
        fail("the milter did not end with status 0 on SIGTERM")
    rows = milter.text(milter.rows)
    summaries = [o for o in milter.objects() if o["event"]["action"] == "mail-summary"]
    findings = [o for o in milter.objects() if o["event"]["action"] == "rejected"]
    print(rows)
    if len(summaries) != 2:
        fail(f"expected a summary on SIGUSR1 and one on SIGTERM, got {len(summaries)}")
    senders = summaries[-1]["fixtarnel"]["summary"]["senders"] if summaries else []
    if [(s["client"], s.get("helo"), s["messages"]) for s in senders] != \
            [("127.0.0.1", HELO["127.0.0.1"], refused - 2), (OTHER_CLIENT, HELO[OTHER_CLIENT], 2)]:
        fail(f"the senders' summary is wrong: {senders}")
    if any(line.startswith("250 ok") for line in rows.splitlines()) or "100%\\r\\n250 ok" not in rows:
        fail("an attachment's name broke the rows")
    if rows.count("Senders of carriers") != 2:
        fail("the rows hold no senders' table twice")
    if "warning" in milter.text(milter.errors).lower():
        fail("the milter warned: " + milter.text(milter.errors))

    # Each finding names its client, the message and the attachment.
    sha = __import__("hashlib").sha256(exe).hexdigest()
    by_subject = {f["email"]["subject"]: f for f in findings}
    bob = by_subject.get("zip deflated", {})
    if bob.get("client", {}).get("ip") != OTHER_CLIENT or bob.get("source", {}).get("ip") != OTHER_CLIENT or \
            bob.get("client", {}).get("domain") != HELO[OTHER_CLIENT] or bob["email"]["direction"] != "outbound" or \
            bob.get("fixtarnel", {}).get("client", {}).get("helo_claimed") is not True or \
            bob["email"]["attachments"][0]["file"] != {"name": "pics.zip/photo.exe", "size": 12288,
                                                       "hash": {"sha256": sha}} or \
            bob["email"]["message_id"] != "<zip.deflated@pc.test.example>" or \
            bob["email"]["to"]["address"] != ["boss@elsewhere.example"] or \
            bob["rule"]["name"] != "Win32.Tarnel.A@mm" or not bob["fixtarnel"]["quarantine"]["id"]:
        fail(f"the ECS document of the message from {OTHER_CLIENT} is wrong: {bob}")
    ann = by_subject.get("base64", {})
    if ann.get("client", {}).get("ip") != "127.0.0.1" or ann.get("email", {}).get("direction") != "inbound":
        fail(f"the ECS document of the message from 127.0.0.1 is wrong: {ann}")
    print("One ECS document:", json.dumps(bob))
    checked = subprocess.run(["node", os.path.join(NATIVE, "validate_ecs.js"), ECS, milter.json])
    if checked.returncode != 0:
        fail("the mail report is not valid ECS")

    # The journal has each refusal, with its kind's id.
    time.sleep(0.2)
    with open(journal_out) as records:
        journal = [json.loads(line) for line in records]
    rejected = [r for r in journal if r.get("FIXTARNEL_ACTION") == "rejected"]
    if len(rejected) != len(findings) or any(r["MESSAGE_ID"] != "c8f709b2da664565999971a9a77e5e7d" for r in rejected):
        fail(f"the journal has {len(rejected)} refusals for {len(findings)} findings")

    quarantine_commands(work, quarantine, refused)
    other_actions(work, conf, sink)
    out_of_time(work)
    killed_mid_message(work)
    return 1 if failures else 0


def quarantine_commands(work, quarantine, refused):
    listing = subprocess.run([FIXTARNEL, f"--list-quarantine={quarantine}"], capture_output=True, text=True)
    items = [line.split("\t") for line in listing.stdout.splitlines()]
    if listing.returncode != 0 or len(items) != refused or not all(i[3].endswith(".eml") for i in items):
        fail(f"the quarantine lists {listing.stdout!r}, not {refused} messages")
        return
    item = items[0][0]
    nowhere = subprocess.run([FIXTARNEL, f"--restore={quarantine}", item], capture_output=True, text=True)
    if nowhere.returncode != 2 or "--to=FOLDER" not in nowhere.stdout:
        fail(f"a message was restored without --to: {nowhere.stdout!r}")
    case = os.path.join(work, "case")
    os.mkdir(case)
    restored = subprocess.run([FIXTARNEL, f"--restore={quarantine}", f"--to={case}", item],
                              capture_output=True, text=True)
    kept = glob.glob(os.path.join(case, "*.eml"))
    if restored.returncode != 0 or len(kept) != 1:
        fail(f"the message was not restored: {restored.stdout!r} {restored.stderr!r}")
        return
    with open(kept[0], "rb") as file:
        whole = email.message_from_binary_file(file, policy=email.policy.default)
    if not whole["Subject"] or not list(whole.iter_attachments()):
        fail("the restored message is not whole")


def other_actions(work, conf, sink):
    """Hold puts the message in Postfix's hold queue; -n lets it through."""
    exe = forge(work, "held.exe", 12288, "MZ", "d3f3cd54", 9)
    milter = Milter(work, "hold", "--milter-action=hold")
    got, _ = send(with_attachment("held", exe, "photo.exe"), "127.0.0.1")
    milter.stop()
    queue = subprocess.run(["postqueue", "-c", conf, "-j"], capture_output=True, text=True).stdout
    held = [json.loads(line) for line in queue.splitlines() if '"queue_name": "hold"' in line]
    actions = [o["event"]["action"] for o in milter.objects()]
    print(f"{'held (--milter-action=hold)':40} {got}, {len(held)} message(s) in the hold queue")
    if got != 250 or len(held) != 1 or "held" not in actions:
        fail(f"hold: reply {got}, hold queue {queue!r}, report {actions}")

    milter = Milter(work, "monitor", "-n")
    got, _ = send(with_attachment("monitored", exe, "photo.exe"), "127.0.0.1")
    milter.stop()
    headers = header_of(sink, "monitored") or []
    actions = [o["event"]["action"] for o in milter.objects()]
    print(f"{'monitor only (-n)':40} {got}, header {headers}")
    if got != 250 or "found" not in actions or not headers or "found, monitor only" not in str(headers[0]):
        fail(f"monitor only: reply {got}, report {actions}, headers {headers}")


def out_of_time(work):
    """Judging that outlasts --max-seconds is deferred (451), and the next
    message is judged by a fresh worker."""
    # a tar.gz of one member of 3 GiB of zeros, compressed as it streams
    info = tarfile.TarInfo("zeros.bin")
    info.size = 3 << 30
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    endless = packer.compress(info.tobuf(format=tarfile.GNU_FORMAT))
    chunk = bytes(64 << 20)
    for _ in range(info.size // len(chunk)):
        endless += packer.compress(chunk)
    endless += packer.compress(bytes(1024)) + packer.flush()
    exe = forge(work, "after.exe", 12288, "MZ", "d3f3cd54", 11)
    milter = Milter(work, "slow", "--max-seconds=1", "--max-decoded=16G")
    started = time.monotonic()
    got, reply = send(with_attachment("out of time", endless, "zeros.tgz"), "127.0.0.1")
    seconds = time.monotonic() - started
    after, _ = send(with_attachment("after the slow one", exe, "photo.exe"), "127.0.0.1")
    milter.stop()
    actions = [o["event"]["action"] for o in milter.objects()]
    print(f"{'judging past --max-seconds=1':40} {got} {reply[:60]} ({seconds:.1f} s); the next: {after}")
    if got != 451 or "tempfailed" not in actions or seconds > 10:
        fail(f"a message judged past its time: {got} {reply!r} after {seconds:.1f} s, report {actions}")
    if after != 550:
        fail(f"the message after a worker was killed got {after}")


def killed_mid_message(work):
    """A milter that dies loses nothing: Postfix defers the message."""
    exe = forge(work, "late.exe", 12288, "MZ", "d3f3cd54", 10)
    milter = Milter(work, "killed")
    data = with_attachment("killed mid-message", exe, "photo.exe").replace(b"\n", b"\r\n").replace(b"\r\r", b"\r")
    with smtplib.SMTP("127.0.0.1", SMTP_PORT, local_hostname=HELO["127.0.0.1"], timeout=60) as client:
        client.ehlo()
        client.mail("ann@pc.test.example")
        client.rcpt("boss@elsewhere.example")
        client.putcmd("data")
        client.getreply()
        half = len(data) // 2
        client.send(data[:half])
        time.sleep(0.3)
        milter.process.kill()
        milter.process.wait()
        client.send(data[half:] + b"\r\n.\r\n")
        code, reply = client.getreply()
    print(f"{'the milter killed mid-message':40} {code} {reply.decode()[:100]}")
    if not 400 <= code < 500:
        fail(f"the message was answered {code} {reply!r} with the milter gone")


if __name__ == "__main__":
    sys.exit(main())
