#!/bin/bash
# The guard on a Samba share, as root: carriers uploaded by two clients at
# once (one at 127.0.0.1, one on a second machine behind a veth pair, each
# its own SMB user), in long sessions, in one-shot uploads that disconnect
# at once, and in a session killed mid-way, all go.
#
# Everything runs in process, mount and network namespaces of the test's
# own, so that smbd, its clients and the guard die with it.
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
    exec env WRITERS_TEST_INSIDE=1 unshare --pid --fork --kill-child --mount-proc --mount --net --propagation private \
        bash "$0" "$@"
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
    "$@" "$fixtarnel" --watch --json="$work/$name.json" "$share" >"$out" 2>"$err" &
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
    removed=$(grep -c '"action":"deleted"' "$work/$name.json")
    [ "$removed" -ge 41 ] || fail "$name: $removed carriers reported deleted: $(cat "$work/$name.json")"
}
outbreak plain

stop_smbd
finish "writers"
