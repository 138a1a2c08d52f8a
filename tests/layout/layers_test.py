#!/usr/bin/env python3
"""Includes run one way only: from the Linux program's face down through
its concerns to the shared records, the engine and the platform seam. A
file may include its own folder's headers and those of folders below it in
LAYERS; an include that runs back up, or into a folder not listed, is a
fault: it is how circles between folders begin."""
import os
import re
import subprocess
import sys

LAYERS = [
    "linux",
    "linux/mail",
    "linux/guard",
    "linux/scan",
    "linux/quarantine",
    "linux/windows_disk",
    "linux/reports",
    "linux/shared",
    "app",
    "ui",
    "res",
    "report",
    "engine",
    "platform/posix",
    "platform/win32",
    "platform",
]
PRODUCT = tuple(layer + "/" for layer in LAYERS)

top = sys.argv[1] if len(sys.argv) > 1 else "."
files = subprocess.run(["git", "-C", top, "ls-files", "--cached", "--others", "--exclude-standard", "*.h", "*.cpp"],
                       check=True, capture_output=True, text=True).stdout.split()
rank = {layer: i for i, layer in enumerate(LAYERS)}
faults = []
for path in files:
    if not path.startswith(PRODUCT):
        continue
    here = os.path.dirname(path)
    if here not in rank:
        faults.append(f"{path}: its folder {here}/ is in no layer")
        continue
    with open(os.path.join(top, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not match:
                continue
            there = os.path.dirname(match.group(1))
            if there == here:
                continue
            if there not in rank:
                faults.append(f"{path}:{number}: includes {match.group(1)}, in no layer")
            elif rank[there] < rank[here]:
                faults.append(f"{path}:{number}: includes {match.group(1)}, a layer above {here}/")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
