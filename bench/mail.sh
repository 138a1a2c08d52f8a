#!/bin/bash
# Measures the mail filter behind a real Postfix: a generated corpus
# (mostly clean messages of an office's shapes, 1% carriers) sent by several
# clients at once through a private Postfix that discards what it accepts,
# with no milter, with an accept-all libmilter filter that negotiates
# nothing (the protocol's own cost) and with fixtarnel --milter, each over
# a unix socket and over TCP; and fixtarnel's decoding alone, per core.
# As root: Postfix and the filters run in namespaces of the benchmark's
# own and die with it.
#
#   bench/mail.sh [MESSAGES] [CLIENTS]        default: 1000 4
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "bench: the mail benchmark starts Postfix: run it as root" >&2; exit 2; }
build=build/native
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target fixtarnel forge_file accept_all_milter mail_decode >/dev/null
exec unshare --pid --fork --kill-child --mount --net --mount-proc \
    python3 bench/mail_load.py "$PWD/$build" "${1:-1000}" "${2:-4}"
