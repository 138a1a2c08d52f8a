#!/usr/bin/env python3
"""The mail benchmark's driver (bench/mail.sh starts it as root in process,
mount and network namespaces of its own): generates a corpus, starts a
private Postfix that discards what it accepts, and sends the corpus through
it from several clients at once, once per way of filtering: no milter, an
accept-all libmilter filter that negotiates nothing, clamav-milter in front
of a clamd whose only database is the two carriers' hashes, and fixtarnel
--milter, each over a unix socket and over TCP. Prints messages per
second, each filter's processor time per megabyte (clamd's included for
clamav-milter), and how fast fixtarnel is beside clamav-milter.

    mail_load.py BUILD_DIR MESSAGES CLIENTS
"""
import ctypes
import hashlib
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


def carriers(work):
    """The program's own harmless samples of both carriers, by name: the
    yardstick's database holds their hashes, so it knows them exactly."""
    folder = os.path.join(work, "samples")
    os.mkdir(folder)
    subprocess.run([os.path.join(BUILD, "fixtarnel"), "--write-test-samples", folder], check=True,
                   stdout=subprocess.DEVNULL)
    samples = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as file:
            samples["photo" + os.path.splitext(name)[1]] = file.read()
    return samples


def corpus(folder, samples):
    """Mostly clean messages of the shapes an office sends, 1% carriers
    (both kinds in turn)."""
    rng = random.Random(7)
    kinds = sorted(samples)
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
            carrier_name = kinds[n // 200 % len(kinds)]
            if n % 200 == 50:
                m.add_attachment(samples[carrier_name], maintype="application", subtype="octet-stream",
                                 filename=carrier_name)
            else:
                import io
                import zipfile
                out = io.BytesIO()
                with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
                    archive.writestr(carrier_name, samples[carrier_name])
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


def as_child():
    """Dies with the driver even if it is killed, and makes sockets Postfix can use."""
    ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG
    os.umask(0)


def start(command, listen, name):
    """Starts a server and waits until it listens at `listen`."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=as_child)
    if listen.startswith("unix:"):
        for _ in range(400):
            if os.path.exists(listen[5:]):
                return process
            if process.poll() is not None:
                break
            time.sleep(0.05)
        process.kill()
        raise SystemExit(f"{name} does not listen at {listen} (status {process.poll()})")
    wait_for_port(MILTER_PORT, process, name)
    return process


def clamav(work, samples, listen):
    """clamd with only the carriers' hashes, and clamav-milter in front of
    it, each with a configuration of its own in the work folder; returned
    milter first, as they are stopped in that order."""
    folder = os.path.join(work, "clamav")
    if not os.path.isdir(folder):
        os.mkdir(folder)
        os.mkdir(os.path.join(folder, "db"))
        os.mkdir(os.path.join(folder, "tmp"))
        with open(os.path.join(folder, "db", "carriers.hdb"), "w") as db:
            for name, data in sorted(samples.items()):
                db.write(f"{hashlib.sha256(data).hexdigest()}:{len(data)}:Win32.Tarnel.A@mm.{name}\n")
    clamd_socket = os.path.join(folder, "clamd.sock")
    with open(os.path.join(folder, "clamd.conf"), "w") as conf:
        conf.write(f"""LocalSocket {clamd_socket}
LocalSocketMode 666
DatabaseDirectory {folder}/db
TemporaryDirectory {folder}/tmp
Foreground yes
LogSyslog no
""")
    with open(os.path.join(folder, "clamav-milter.conf"), "w") as conf:
        conf.write(f"""MilterSocket {listen}
MilterSocketMode 666
ClamdSocket unix:{clamd_socket}
TemporaryDirectory {folder}/tmp
Foreground yes
LogSyslog no
OnClean Accept
OnInfected Reject
OnFail Defer
AddHeader Replace
""")
    clamd = start(["clamd", "--config-file", os.path.join(folder, "clamd.conf")], f"unix:{clamd_socket}", "clamd")
    try:
        milter = start(["clamav-milter", "--config-file", os.path.join(folder, "clamav-milter.conf")], listen,
                       "clamav-milter")
    except BaseException:
        clamd.kill()
        clamd.wait()
        raise
    return [milter, clamd]


def run_with(work, name, start_filter, socket):
    """Postfix with the filter at `socket` (none when None)."""
    queue = os.path.join(work, name)
    os.mkdir(queue)
    settings = ["mynetworks = 127.0.0.0/8", "default_transport = discard", "message_size_limit = 20480000",
                "smtpd_client_connection_count_limit = 0", "default_process_limit = 100"]
    if socket:
        settings += [f"smtpd_milters = {socket}", "milter_default_action = tempfail"]
    conf = configure(queue, SMTP_PORT, settings)
    servers = []
    if start_filter:
        servers = start_filter(socket if socket.startswith("unix") else f"inet:{MILTER_PORT}@127.0.0.1")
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
    # Only the filter's own processes are waited for from here: Postfix's
    # processor time, already counted among the children's, stays out.
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    for server in servers:
        server.send_signal(signal.SIGTERM)
        server.wait()
    if servers:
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
        samples = carriers(work)
        total = corpus(folder, samples)
        print(f"corpus: {COUNT} messages, {total / 1e6:.1f} MB, {CLIENTS} clients at once; "
              f"{os.cpu_count()} processors")
        decode = subprocess.run([os.path.join(BUILD, "bench", "mail_decode"), folder, "3"], capture_output=True,
                                text=True).stdout.strip()
        print(f"fixtarnel's decoding alone: {decode}")
        fixtarnel = os.path.join(BUILD, "fixtarnel")
        accept_all = os.path.join(BUILD, "bench", "accept_all_milter")
        def accept_all_filter(listen):
            return [start([accept_all, listen], listen, "accept_all_milter")]

        def clamav_filter(listen):
            return clamav(work, samples, listen)

        def fixtarnel_filter(listen):
            return [start([fixtarnel, f"--milter={listen}", "--silent"], listen, "fixtarnel")]

        tcp = f"inet:127.0.0.1:{MILTER_PORT}"
        ways = [
            ("no milter", None, None),
            ("accept-all, unix socket", accept_all_filter, f"unix:{work}/accept.sock"),
            ("accept-all, TCP", accept_all_filter, tcp),
            ("clamav-milter, unix socket", clamav_filter, f"unix:{work}/clamav-milter.sock"),
            ("clamav-milter, TCP", clamav_filter, tcp),
            ("fixtarnel, unix socket", fixtarnel_filter, f"unix:{work}/ours.sock"),
            ("fixtarnel, TCP", fixtarnel_filter, tcp),
        ]
        print(f"{'':26} {'messages/s':>10} {'replies':>22} {'filter CPU s':>12} {'MB/s a core':>11}")
        rates = {}
        for n, (name, start_filter, socket) in enumerate(ways):
            rate, codes, cpu = run_with(work, f"run{n}", start_filter, socket)
            rates[name] = rate
            per_core = f"{total / 1e6 / cpu:.0f}" if cpu else "-"
            print(f"{name:26} {rate:10.0f} {str(codes):>22} {cpu if cpu else 0:12.2f} {per_core:>11}", flush=True)
        for way in ("unix socket", "TCP"):
            print(f"fixtarnel / clamav-milter, {way}: "
                  f"{rates['fixtarnel, ' + way] / rates['clamav-milter, ' + way]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
