#!/usr/bin/env python3
"""Holds the guard's main thread back, over and over, while its other
threads run on: the main thread reads file events, the others follow
processes. Stopped for HELD seconds as it waits for file events, then let
go for a moment, until this is ended; the kernel lets the thread go if
this dies.

    hold_reads.py PID HELD
"""
import ctypes, os, signal, sys, time

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000  # waits for a thread too
PPOLL = {"x86_64": "271", "aarch64": "73"}[os.uname().machine]
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
thread, held = int(sys.argv[1]), float(sys.argv[2])
stopping = False


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
holds = 0
while not stopping:
    if libc.ptrace(PTRACE_SEIZE, thread, None, None) != 0:
        sys.exit(f"cannot hold thread {thread}: {os.strerror(ctypes.get_errno())}")
    libc.ptrace(PTRACE_INTERRUPT, thread, None, None)
    os.waitpid(thread, WALL)
    # Held only in its wait for the kernel's events: stopped anywhere else it
    # may hold a lock the other threads need, and they would be held too.
    if open(f"/proc/{thread}/syscall").read().split()[0] != PPOLL:
        libc.ptrace(PTRACE_DETACH, thread, None, None)
        time.sleep(0.005)
        continue
    holds += 1
    until = time.monotonic() + held
    while not stopping and time.monotonic() < until:
        time.sleep(0.05)
    libc.ptrace(PTRACE_DETACH, thread, None, None)
    time.sleep(0.1)
if holds < 1:
    sys.exit(f"the thread was held {holds} time(s) in its wait for file events")
