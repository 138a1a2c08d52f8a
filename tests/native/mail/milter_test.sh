#!/bin/bash
# The mail filter behind a real Postfix, in process, mount and network
# namespaces of the test's own: when the test ends or is killed, Postfix,
# the filter and everything they started die with it.
#
#   milter_test.sh FIXTARNEL FORGE_FILE ECS_MODULE_DIR
set -u
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the mail test needs root, for Postfix and namespaces" >&2
    exit 77
fi
exec unshare --pid --fork --kill-child --mount --net --mount-proc \
    python3 "$(dirname "$0")/milter_test.py" "$@"
