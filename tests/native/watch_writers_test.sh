#!/bin/bash
# The guard on a Samba share, as root: carriers uploaded by two clients at
# once (one at 127.0.0.1, one on a second machine behind a veth pair, each
# its own SMB user), in long sessions, in one-shot uploads that disconnect
# at once, and in a session killed mid-way, all go.
#
# The guard runs in the machine's own process and network namespaces,
# where the kernel tells of forks, and dies with the test's shell; smbd and
# its clients run in namespaces that die with it too.
#
#   watch_writers_test.sh FIXTARNEL FORGE_FILE
set -u
if [ "$(id -u)" -ne 0 ]; then
    echo "the guard needs root; skipped"
    exit 0
fi
for program in smbd smbclient smbpasswd ip nsenter; do
    command -v "$program" >/dev/null || { echo "FAIL: $program is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done
if [ -z "${WRITERS_TEST_INSIDE:-}" ]; then
    exec env WRITERS_TEST_INSIDE=1 unshare --mount --propagation private bash "$0" "$@"
fi
forge=$2
here=$(dirname "$0")
. "$here/work_folder.sh" writers "$1"
. "$here/../checks.sh"
mkdir "$work/smb"
. "$here/samba_share.sh" "$work/smb"
trap 'umount -l "$work/smb" 2>/dev/null; chmod -R u+rwX "$work"; rm -rf "$work"' EXIT

add_smb_user ann 2001
add_smb_user bob 2002
start_smbd || exit 1

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }
carrier_exe "$work/ann.exe" 1
carrier_exe "$work/bob.exe" 2

# wait_until WHAT COMMAND...: polls COMMAND for up to 20 s.
wait_until() {
    local what=$1 tries
    shift
    for ((tries = 0; tries < 1000; tries++)); do
        "$@" && return 0
        sleep 0.02
    done
    fail "timed out waiting for $what"
    return 1
}
share_empty() { [ -z "$(ls -A "$share")" ]; }

# start_guard NAME OPTION...: a guard over the share, its rows in
# $work/NAME.out, its stderr in $work/NAME.err; its process is $guard.
start_guard() {
    local name=$1
    shift
    out=$work/$name.out err=$work/$name.err
    "$@" setpriv --pdeathsig KILL "$fixtarnel" --watch --json="$work/$name.json" "$share" >"$out" 2>"$err" &
    guard=$!
    wait_until "the guard $name to watch" grep -qs watching "$err"
}
stop_guard() {
    kill -TERM "$guard"
    wait "$guard"
    status=$?
    [ "$status" -eq 0 ] || fail "the guard $1 exited with $status: $(cat "$err")"
}

names() { local prefix=$1 count=$2 i; for ((i = 1; i <= count; i++)); do echo "$prefix$i.exe"; done; }

# --- Two clients at once ------------------------------------------------------
# Long sessions from both, one-shot uploads from both, and a session killed
# mid-way; the guard removes every carrier.
outbreak() {
    local name=$1
    shift
    start_guard "$name" "$@"
    smb_session here ann PC-ANN 0.05 "$work/ann.exe" $(names ann-long- 15) &
    local ann_long=$!
    smb_session second bob PC-BOB 0.05 "$work/bob.exe" $(names bob-long- 15) &
    local bob_long=$!
    smb_put here ann PC-ANN "$work/ann.exe" $(names ann-once- 5) &
    local ann_once=$!
    smb_put second bob PC-BOB "$work/bob.exe" $(names bob-once- 5)
    wait "$ann_long" "$bob_long" "$ann_once"
    # The client dies mid-way through its uploads; its smbd child goes too.
    mkfifo "$work/$name.commands"
    (smb_client second bob PC-BOB <"$work/$name.commands" >/dev/null 2>&1) &
    local client=$!
    for carrier in $(names bob-killed- 20); do echo "put $work/bob.exe $carrier"; sleep 0.2; done >"$work/$name.commands" &
    local commands=$!
    wait_until "the killed session's first carrier to go" grep -qs bob-killed- "$work/$name.json"
    kill -KILL "$client"
    wait "$client" "$commands" 2>/dev/null
    wait_until "every carrier on the share to go" share_empty
    stop_guard "$name"
    check_writers "$name" 41
}

# check_writers NAME AT_LEAST: every carrier the guard NAME deleted names
# the client that uploaded it (by its name: ann-* from 127.0.0.1, bob-*
# from the second machine) and that client's SMB user, in the JSON report
# and in the row; and the outbreak summary lists both clients.
check_writers() {
    local verdict
    verdict=$(python3 - "$work/$1.json" "$2" "$host_ip" "$second_ip" <<'PY'
import json, sys
path, at_least, host, second = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
expected = {"ann": ("127.0.0.1", "ann"), "bob": (second, "bob")}
lines = [json.loads(line) for line in open(path)]
deleted = [l for l in lines if l.get("action") == "deleted"]
wrong = []
for l in deleted:
    name = l["path"].rsplit("/", 1)[1]
    ip, user = expected[name.split("-")[0]]
    client = l.get("client", {})
    got = (client.get("ip"), client.get("user", {}).get("name"), l.get("user", {}).get("name"))
    if got != (ip, user, user) or not l.get("process", {}).get("pid"):
        wrong.append(f"{name}: {got} {l.get('writer_unknown', '')}")
summary = [l["summary"] for l in lines if "summary" in l]
writers = summary[0].get("writers", []) if summary else []
clients = sorted((w["client"], w["user"]) for w in writers)
if len(deleted) < at_least:
    print(f"only {len(deleted)} carriers deleted")
elif wrong:
    print(f"{len(wrong)} of {len(deleted)} not named right: " + "; ".join(wrong[:8]))
elif clients != sorted([("127.0.0.1", "ann"), (second, "bob")]) or sum(w["carriers"] for w in writers) != len(deleted):
    print(f"the outbreak summary: {writers}")
else:
    print("ok")
PY
)
    [ "$verdict" = ok ] || fail "$1: $verdict"
    grep -qP "\tdeleted, written by bob from \Q$second_ip\E$" "$work/$1.out" ||
        fail "$1: no row names bob: $(head -n 5 "$work/$1.out")"
    grep -q "^Writers of carriers" "$work/$1.out" || fail "$1: no outbreak summary: $(tail -n 5 "$work/$1.out")"
}
outbreak plain

stop_smbd
[ -n "${KEEP_OUTPUT:-}" ] && cp "$work"/*.out "$work"/*.json "$work"/*.err "$KEEP_OUTPUT"/
finish "writers"
