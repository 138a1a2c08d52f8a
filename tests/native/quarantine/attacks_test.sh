#!/bin/bash
# The quarantine against an ordinary user (uid 4242, made by setpriv, no
# account needed) and against kill -9: one table of attacks, one of runs
# cut short (attacks.py). As root, in a mount and pid namespace of the
# test's own: every process it starts and every tmpfs it mounts goes with
# it, even when the test is killed.
#
#   attacks_test.sh FIXTARNEL FORGE_FILE
set -u
here=$(dirname "$0")
. "$here/../work_folder.sh" quarantine-attacks "$1"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the attacks are on root's quarantine"
    exit 0
fi
if ! unshare --mount --pid --fork --kill-child true 2>/dev/null; then
    echo "skipped: no mount and pid namespaces here"
    exit 0
fi
setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child \
    python3 "$here/attacks.py" "$fixtarnel" "$2" "$work"
