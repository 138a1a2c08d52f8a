"""Stands in for journald: binds a datagram socket at PATH, reads records
in journald's native protocol and appends each, as one JSON object of its
fields, to OUT. Runs until it is killed.

    python3 journal_listener.py PATH OUT
"""
import json
import socket
import struct
import sys


def fields_of(datagram):
    fields = {}
    rest = datagram
    while rest:
        line, newline, after = rest.partition(b"\n")
        if not newline:
            raise ValueError(f"a field without its line end: {rest!r}")
        if b"=" in line:
            key, _, value = line.partition(b"=")
            rest = after
        else:
            # KEY, then the value's length as 64 bits little-endian, its bytes, a line end
            key = line
            (length,) = struct.unpack("<Q", after[:8])
            value = after[8:8 + length]
            if after[8 + length:9 + length] != b"\n":
                raise ValueError(f"a binary field without its line end: {key!r}")
            rest = after[9 + length:]
        fields[key.decode()] = value.decode("utf-8", "surrogateescape")
    return fields


def main():
    path, out = sys.argv[1:]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    with open(out, "a", encoding="utf-8") as records:
        while True:
            datagram = listener.recv(1 << 20)
            try:
                record = fields_of(datagram)
            except ValueError as error:
                record = {"BAD": str(error)}
            records.write(json.dumps(record, ensure_ascii=False) + "\n")
            records.flush()


main()
