#!/bin/bash
# Measures the mail filter behind a real Postfix: a generated corpus
# (mostly clean messages of an office's shapes, 1% carriers) sent by several
# clients at once through a private Postfix that discards what it accepts,
# with no milter, with an accept-all libmilter filter that negotiates
# nothing (the protocol's own cost), with Debian's clamav-milter in front
# of a clamd that knows only the two carriers' hashes (the yardstick) and
# with fixtarnel --milter, each over a unix socket and over TCP; and
# fixtarnel's decoding alone, per core.
# As root: Postfix, clamd and the filters run in namespaces of the
# benchmark's own and die with it. ClamAV is installed here, for the
# benchmark alone: nothing of it starts, its units stay masked, and no
# signatures are ever downloaded.
#
#   bench/mail.sh [MESSAGES] [CLIENTS]        default: 1000 4
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "bench: the mail benchmark starts Postfix: run it as root" >&2; exit 2; }
build=build/native
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target fixtarnel accept_all_milter mail_decode >/dev/null

clamav_units=(clamav-daemon.service clamav-daemon.socket clamav-milter.service clamav-freshclam.service
              clamav-clamonacc.service)
if ! command -v clamd >/dev/null || ! command -v clamav-milter >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    # Nothing the packages bring may start while they install: not clamd,
    # not the milter, and above all not freshclam.
    policy_made=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        policy_made=1
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    apt-get install -y -q --no-install-recommends clamav-daemon clamav-milter >/dev/null
    if [ -n "$policy_made" ]; then
        rm -f /usr/sbin/policy-rc.d
        trap - EXIT
    fi
fi
# The benchmark starts clamd and clamav-milter itself; the machine never does.
systemctl mask "${clamav_units[@]}" >/dev/null 2>&1 || true
for service in clamav-daemon clamav-milter clamav-freshclam; do
    if [ -e "/etc/init.d/$service" ]; then
        update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
done
for process in clamd clamav-milter freshclam; do
    if pgrep -x "$process" >/dev/null; then
        echo "bench: a $process of the machine runs; stop it before measuring" >&2
        exit 2
    fi
done
exec unshare --pid --fork --kill-child --mount --net --mount-proc \
    python3 bench/mail_load.py "$PWD/$build" "${1:-1000}" "${2:-4}"
