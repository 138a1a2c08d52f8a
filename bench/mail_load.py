#!/usr/bin/env python3
"""The mail benchmark's driver (bench/mail.sh starts it as root in process,
mount and network namespaces of its own): generates a corpus, starts a
private Postfix that discards what it accepts, and sends the corpus through
it from several clients at once, once per way of filtering: no milter, an
accept-all libmilter filter that negotiates nothing, and fixtarnel
--milter, each over a unix socket and over TCP. Prints messages per
second, and fixtarnel's processor time per megabyte.

    mail_load.py BUILD_DIR MESSAGES CLIENTS
"""
import os
import random
import resource
import shutil
import signal
import smtplib
import subprocess
import sys
import tempfile
import threading
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "native", "mail"))
from private_postfix import configure, private_network, unmount, wait_for_port  # noqa: E402

BUILD, COUNT, CLIENTS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SMTP_PORT, MILTER_PORT = 2525, 10025
WORDS = ("the meeting report budget quarter figures attached please find below regards thanks project "
         "schedule review draft customer order invoice delivery update team office").split()


def text(rng, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    lines = [" ".join(words[i:i + 12]) for i in range(0, len(words), 12)]
    return "\n".join(lines) + "\n"


def zipped(rng, size):
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("word/document.xml", "<w:document>" + text(rng, size) + "</w:document>")
        archive.writestr("word/media/image1.png", rng.randbytes(size // 4))
    return out.getvalue()


def corpus(folder, forge):
    """Mostly clean messages of the shapes an office sends, 1% carriers."""
    rng = random.Random(7)
    carrier = os.path.join(folder, "..", "carrier.exe")
    subprocess.run([forge, carrier, "12288", "MZ", "d3f3cd54", "5"], check=True)
    with open(carrier, "rb") as file:
        carrier_bytes = file.read()
    total = 0
    for n in range(COUNT):
        m = EmailMessage()
        m["From"] = f"user{n % 50}@office.example"
        m["To"] = "partner@elsewhere.example"
        m["Subject"] = f"{rng.choice(WORDS)} {rng.choice(WORDS)} {n}"
        m["Message-ID"] = f"<{n}.bench@office.example>"
        shape = rng.random()
        m.set_content(text(rng, rng.randint(500, 6000)))
        if n % 100 == 50:  # the worm, half of it zipped
            if n % 200 == 50:
                m.add_attachment(carrier_bytes, maintype="application", subtype="octet-stream", filename="photo.exe")
            else:
                import io
                import zipfile
                out = io.BytesIO()
                with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
                    archive.writestr("photo.exe", carrier_bytes)
                m.add_attachment(out.getvalue(), maintype="application", subtype="zip", filename="photos.zip")
        elif shape < 0.35:
            m.add_alternative("<html><body><p>" + text(rng, rng.randint(2000, 20000)) + "</p></body></html>",
                              subtype="html")
        elif shape < 0.70:
            m.add_attachment(b"\xff\xd8\xff\xe0" + rng.randbytes(rng.randint(20000, 150000)), maintype="image",
                             subtype="jpeg", filename=f"IMG_{n}.jpg")
        elif shape < 0.85:
            m.add_attachment(zipped(rng, rng.randint(10000, 60000)), maintype="application",
                             subtype="vnd.openxmlformats-officedocument.wordprocessingml.document",
                             filename=f"report{n}.docx")
        elif shape < 0.93:
            m.add_attachment(b"%PDF-1.4\n" + rng.randbytes(rng.randint(30000, 200000)), maintype="application",
                             subtype="pdf", filename=f"scan{n}.pdf")
        else:
            inner = EmailMessage()
            inner["Subject"] = "forwarded"
            inner.set_content(text(rng, 3000))
            inner.add_attachment(rng.randbytes(20000), maintype="application", subtype="octet-stream",
                                 filename="data.bin")
            m.add_attachment(inner)
        data = m.as_bytes()
        total += len(data)
        with open(os.path.join(folder, f"{n:05}.eml"), "wb") as file:
            file.write(data)
    return total


def send_all(folder):
    names = sorted(os.listdir(folder))
    messages = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as file:
            messages.append(file.read())
    replies = {}

    def client(share):
        with smtplib.SMTP("127.0.0.1", SMTP_PORT, local_hostname="pc.office.example", timeout=120) as smtp:
            for i in share:
                try:
                    smtp.sendmail("user@office.example", ["partner@elsewhere.example"], messages[i])
                    replies[i] = 250
                except smtplib.SMTPResponseException as refusal:
                    replies[i] = refusal.smtp_code
                    smtp.rset()

    threads = [threading.Thread(target=client, args=(range(c, len(messages), CLIENTS),)) for c in range(CLIENTS)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - start
    codes = {}
    for code in replies.values():
        codes[code] = codes.get(code, 0) + 1
    return len(messages) / seconds, codes


def run_with(work, name, milter_command, socket):
    """Postfix with the milter at `socket` (none when None)."""
    queue = os.path.join(work, name)
    os.mkdir(queue)
    settings = ["mynetworks = 127.0.0.0/8", "default_transport = discard", "message_size_limit = 20480000",
                "smtpd_client_connection_count_limit = 0", "default_process_limit = 100"]
    if socket:
        settings += [f"smtpd_milters = {socket}", "milter_default_action = tempfail"]
    conf = configure(queue, SMTP_PORT, settings)
    milter = None
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    if milter_command:
        listen = socket if socket.startswith("unix") else f"inet:{MILTER_PORT}@127.0.0.1"
        milter = subprocess.Popen(milter_command(listen), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=lambda: os.umask(0))
        if socket.startswith("unix"):
            for _ in range(200):
                if os.path.exists(socket[5:]):
                    break
                time.sleep(0.05)
        else:
            wait_for_port(MILTER_PORT, milter, name)
    log = open(os.path.join(queue, "postfix.log"), "w")
    postfix = subprocess.Popen(["postfix", "-c", conf, "start-fg"], stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(SMTP_PORT, postfix, "Postfix")
        rate, codes = send_all(os.path.join(work, "corpus"))
    finally:
        # master runs on under the postfix command: stopped the way Postfix is
        subprocess.run(["postfix", "-c", conf, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        postfix.wait()
        unmount()
    cpu = None
    if milter:
        milter.send_signal(signal.SIGTERM)
        milter.wait()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - usage.ru_utime) + (after.ru_stime - usage.ru_stime)
    return rate, codes, cpu


def main():
    private_network()
    work = tempfile.mkdtemp(prefix="fixtarnel-bench-mail.", dir="/var/tmp")
    os.chmod(work, 0o755)
    try:
        folder = os.path.join(work, "corpus")
        os.mkdir(folder)
        total = corpus(folder, os.path.join(BUILD, "tools", "forge_file"))
        print(f"corpus: {COUNT} messages, {total / 1e6:.1f} MB, {CLIENTS} clients at once; "
              f"{os.cpu_count()} processors")
        decode = subprocess.run([os.path.join(BUILD, "bench", "mail_decode"), folder, "3"], capture_output=True,
                                text=True).stdout.strip()
        print(f"fixtarnel's decoding alone: {decode}")
        fixtarnel = os.path.join(BUILD, "fixtarnel")
        accept_all = os.path.join(BUILD, "bench", "accept_all_milter")
        ways = [
            ("no milter", None, None),
            ("accept-all, unix socket", lambda s: [accept_all, s], f"unix:{work}/accept.sock"),
            ("accept-all, TCP", lambda s: [accept_all, s], f"inet:127.0.0.1:{MILTER_PORT}"),
            ("fixtarnel, unix socket", lambda s: [fixtarnel, f"--milter={s}", "--silent"], f"unix:{work}/ours.sock"),
            ("fixtarnel, TCP", lambda s: [fixtarnel, f"--milter={s}", "--silent"], f"inet:127.0.0.1:{MILTER_PORT}"),
        ]
        print(f"{'':26} {'messages/s':>10} {'replies':>22} {'filter CPU s':>12} {'MB/s a core':>11}")
        for n, (name, command, socket) in enumerate(ways):
            rate, codes, cpu = run_with(work, f"run{n}", command, socket)
            per_core = f"{total / 1e6 / cpu:.0f}" if cpu else "-"
            print(f"{name:26} {rate:10.0f} {str(codes):>22} {cpu if cpu else 0:12.2f} {per_core:>11}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
