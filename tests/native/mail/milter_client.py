#!/usr/bin/env python3
"""Hands one message to a mail filter the way an MTA does, over the milter
protocol (version 6), and prints the filter's last answer: "accept",
"reject", "tempfail" or the reply it set ("550 5.7.1 ..."), then each
header change it asked for. Offers every protocol option, as Postfix does,
and waits for no answer where the filter asked for none.

    milter_client.py SOCKET MESSAGE_FILE [CLIENT_IP]

SOCKET is unix:PATH or inet:PORT@HOST.
"""
import socket
import struct
import sys

NO_REPLY = {b"C": 0x1000, b"H": 0x2000, b"M": 0x4000, b"R": 0x8000, b"L": 0x80, b"N": 0x40000, b"B": 0x80000}
NOT_SENT = {b"N": 0x40, b"L": 0x20, b"B": 0x10}
ALL_STEPS = 0x1FFFFF
ALL_ACTIONS = 0x1FF


def connect(address):
    kind, _, where = address.partition(":")
    if kind == "unix":
        client = socket.socket(socket.AF_UNIX)
        client.connect(where)
    else:
        port, _, host = where.partition("@")
        client = socket.create_connection((host, int(port)))
    return client


def packet(client, command, data=b""):
    client.sendall(struct.pack(">I", len(data) + 1) + command + data)


def answer(client):
    head = b""
    while len(head) < 4:
        head += client.recv(4 - len(head))
    (length,) = struct.unpack(">I", head)
    body = b""
    while len(body) < length:
        body += client.recv(length - len(body))
    return body[:1], body[1:]


def main():
    address, path = sys.argv[1], sys.argv[2]
    ip = sys.argv[3] if len(sys.argv) > 3 else "192.0.2.10"
    with open(path, "rb") as file:
        message = file.read().replace(b"\r\n", b"\n")
    head, _, body = message.partition(b"\n\n")
    headers = []
    for line in head.split(b"\n"):
        if line[:1] in (b" ", b"\t") and headers:
            headers[-1][1] += b"\r\n" + line
        else:
            name, _, value = line.partition(b":")
            headers.append([name, value])

    client = connect(address)
    packet(client, b"O", struct.pack(">III", 6, ALL_ACTIONS, ALL_STEPS))
    _, agreed = answer(client)
    steps = struct.unpack(">III", agreed[:12])[2]

    def step(command, data=b""):
        if command in NOT_SENT and steps & NOT_SENT[command]:
            return None
        packet(client, command, data)
        if command in NO_REPLY and steps & NO_REPLY[command]:
            return None
        code, _ = answer(client)
        if code not in (b"c",):
            raise SystemExit(f"the filter answered {code!r} to {command!r}")

    step(b"C", b"pc.example\0" + b"4" + struct.pack(">H", 50000) + ip.encode() + b"\0")
    step(b"H", b"pc.example\0")
    step(b"M", b"<ann@example.org>\0")
    step(b"R", b"<bob@example.net>\0")
    for name, value in headers:
        step(b"L", name + b"\0" + value + b"\0")
    step(b"N")
    for at in range(0, len(body), 65535):
        step(b"B", body[at:at + 65535].replace(b"\n", b"\r\n"))
    packet(client, b"D", b"E" + b"i\0" + b"QUEUE1\0")
    packet(client, b"E")
    changes = []
    while True:
        code, data = answer(client)
        if code in (b"h", b"m", b"q", b"i"):
            changes.append(code.decode() + " " + data.replace(b"\0", b" ").decode("ascii", "replace").strip())
            continue
        final = {b"a": "accept", b"c": "accept", b"r": "reject", b"t": "tempfail", b"d": "discard"}.get(code)
        print(final if final else data.rstrip(b"\0").decode("ascii", "replace"))
        break
    for change in changes:
        print(change)
    packet(client, b"Q")
    client.close()


if __name__ == "__main__":
    main()
