"""A Postfix of the caller's own, from Debian's package: its configuration,
queue and data folders in a work folder, named in a private /etc/postfix
that only the caller's mount namespace sees, every service unchrooted
(nothing of the machine is copied into a chroot), its log on standard
output. For the mail filter's test and benchmark, which run as root in
namespaces of their own and kill it when they end.
"""
import os
import shutil
import socket
import subprocess
import time


def run(*command):
    subprocess.run(command, check=True)


def private_network(*addresses):
    """The loopback of a fresh network namespace, with more addresses."""
    run("ip", "link", "set", "lo", "up")
    for address in addresses:
        run("ip", "addr", "add", f"{address}/32", "dev", "lo")


def configure(work, smtp_port, settings):
    """Writes the configuration into WORK/postfix; `settings` are main.cf
    lines beside the fixed ones. Returns the configuration folder."""
    run("mount", "--make-rprivate", "/")
    etc = os.path.join(work, "etc-postfix")
    conf = os.path.join(work, "postfix")
    shutil.copytree("/etc/postfix", etc, symlinks=True)
    shutil.copytree("/etc/postfix", conf, symlinks=True)
    with open(os.path.join(etc, "main.cf"), "w") as main:
        main.write(f"alternate_config_directories = {conf}\n")
    run("mount", "--bind", etc, "/etc/postfix")
    os.remove(os.path.join(conf, "makedefs.out"))  # a link out of the folder, which postfix check warns of
    os.mkdir(os.path.join(work, "queue"))
    os.mkdir(os.path.join(work, "data"))
    shutil.chown(os.path.join(work, "data"), "postfix", "postfix")
    with open(os.path.join(conf, "main.cf"), "w") as main:
        main.write(f"""compatibility_level = 3.6
queue_directory = {work}/queue
data_directory = {work}/data
maillog_file = /dev/stdout
myhostname = mx.test.example
mydestination =
inet_interfaces = all
inet_protocols = ipv4
alias_maps =
alias_database =
local_recipient_maps =
smtp_tls_security_level = none
smtpd_tls_security_level = none
""" + "".join(line + "\n" for line in settings))
    postconf = ["postconf", "-c", conf]
    run(*postconf, "-MX", "smtp/inet")
    run(*postconf, "-Me", f"{smtp_port}/inet={smtp_port} inet n - n - - smtpd")
    run(*postconf, "-F", "*/*/chroot = n")
    return conf


def wait_for_port(port, process, what):
    for _ in range(400):
        if process.poll() is not None:
            raise SystemExit(f"{what} ended with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} does not listen on port {port}")


def unmount():
    subprocess.run(["umount", "/etc/postfix"], stderr=subprocess.DEVNULL)
