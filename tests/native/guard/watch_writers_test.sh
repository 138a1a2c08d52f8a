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
#   watch_writers_test.sh FIXTARNEL FORGE_FILE ECS_MODULE_DIR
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
ecs=$3
[ -f "$ecs/package.json" ] || { echo "FAIL: no @elastic/ecs at $ecs (tools/install-deps.sh installs it)" >&2; exit 1; }
here=$(dirname "$0")
. "$here/../work_folder.sh" writers "$1"
. "$here/../../checks.sh"
mkdir "$work/smb"
. "$here/samba_share.sh" "$work/smb"
trap 'umount -l "$work/smb" 2>/dev/null; chmod -R u+rwX "$work"; rm -rf "$work"' EXIT

add_smb_user ann 2001
add_smb_user bob 2002
start_smbd || exit 1

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }
carrier_exe "$work/ann.exe" 1
carrier_exe "$work/bob.exe" 2

# No carrier is left on the share. A session killed mid-upload may leave
# the part it sent, which is no carrier.
share_empty() { [ -z "$(find "$share" -type f -size 12288c)" ]; }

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
    local name=$1 holder=''
    shift
    start_guard "$name" "$@"
    if [ -n "${holding:-}" ]; then
        setpriv --pdeathsig KILL python3 "$here/hold_reads.py" "$guard" 3 &
        holder=$!
    fi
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
    # The guard removes each carrier within milliseconds: its report, not the
    # share, shows that the first one arrived.
    wait_until "the killed session's first carrier to arrive" grep -qs 'bob-killed-' "$work/$name.json"
    # nsenter forks the client into the server's pid namespace.
    kill -KILL "$(first_child "$client")"
    wait "$client" "$commands" 2>/dev/null
    wait_until "every carrier on the share to go" share_empty || fail "left on the share: $(ls -l "$share")"
    rm -f "$share"/*
    if [ -n "$holder" ]; then
        kill -TERM "$holder"
        wait "$holder" || fail "the guard's reads could not be held"
    fi
    stop_guard "$name"
    check_writers "$name" 41
}

# check_writers NAME AT_LEAST [unnamed]: every carrier the guard NAME
# deleted names the client that uploaded it (by its name: ann-* from
# 127.0.0.1, bob-* from the second machine) and that client's SMB user, in
# the JSON report and in the row; and the outbreak summary lists both
# clients, with their workstations as far as smbd listed them in time.
# With "unnamed", a carrier may name no client or user, but a
# name given must be right.
check_writers() {
    local verdict
    verdict=$(python3 - "$work/$1.json" "$2" "$host_ip" "$second_ip" "${3:-}" <<'PY'
import json, sys
path, at_least, host, second, unnamed = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
expected = {"ann": ("127.0.0.1", "ann"), "bob": (second, "bob")}
# As each client claims it in its NetBIOS session; smbd writes it in lower case.
workstations = {"ann": "pc-ann", "bob": "pc-bob"}
lines = [json.loads(line) for line in open(path)]
deleted = [l for l in lines if l["event"]["action"] == "deleted"]
def why_unknown(l):
    return l.get("fixtarnel", {}).get("writer", {}).get("unknown", "")
# A one-shot session's smbd child may come and go before the guard's
# process listener is given a processor on a loaded machine: the guard
# cannot name its client then, and says so. Such a carrier names nobody,
# and each client must still be named on most of its carriers.
NOT_RECORDED = "an smbd child, not recorded at its fork"
wrong, excused, named = [], [], {}
for l in deleted:
    name = l["file"]["name"]
    ip, user = expected.get(name.split("-")[0], (None, None))
    client = l.get("client", {})
    got = (client.get("ip"), client.get("user", {}).get("name"), l.get("user", {}).get("name"))
    if unnamed and None in got and got[0] in (ip, None) and got[1] in (user, None) and got[2] in (user, None):
        continue
    if got == (None, None, None) and "-once-" in name and NOT_RECORDED in why_unknown(l):
        excused.append(name)
        continue
    named[ip] = named.get(ip, 0) + 1
    workstation = client.get("domain")
    if got != (ip, user, user) or not l.get("process", {}).get("pid") or workstation not in (None, workstations.get(name.split("-")[0])):
        wrong.append(f"{name}: {got} {workstation} {l.get('fixtarnel', {}).get('writer', {}).get('unknown', '')}")
# smbd lists a session's workstation only while it lives. Ann's sessions
# last about a second, and a loaded machine may list them too late: her
# workstation may go unnamed, if each of her carriers says why. Bob's last
# session outlives any listing; the rows checked below must name his machine.
LISTED_TOO_LATE = ("the workstation: not yet listed by smbd",
                   "the workstation: the connection ended before smbd listed it")
def workstation_told(w):
    named = {"127.0.0.1": "pc-ann", second: "pc-bob"}.get(w["client"])
    if w.get("workstation"):
        return w["workstation"] == named
    return all(any(why in why_unknown(l) for why in LISTED_TOO_LATE)
               for l in deleted if l.get("client", {}).get("ip") == w["client"])
def whys_unnamed(writers):
    return {why_unknown(l) for l in deleted
            if l.get("client", {}).get("ip") in [w["client"] for w in writers if not w.get("workstation")]}
summary = [l["fixtarnel"]["summary"] for l in lines if l["event"]["action"] == "scan-summary"]
writers = summary[0].get("writers", []) if summary else []
unknown = [w for w in writers if w["client"] == "unknown"]
if excused and sum(w["carriers"] for w in unknown) == len(excused):
    writers = [w for w in writers if w["client"] != "unknown"]
carriers_of = {ip: sum(1 for l in deleted if expected.get(l["file"]["name"].split("-")[0], ("",))[0] == ip)
               for ip, _ in expected.values()}
clients = sorted((w["client"], w["user"]) for w in writers)
if len(deleted) < at_least:
    print(f"only {len(deleted)} carriers deleted")
elif wrong:
    print(f"{len(wrong)} of {len(deleted)} not named right: " + "; ".join(wrong[:8]))
elif not unnamed and any(2 * named.get(ip, 0) <= count for ip, count in carriers_of.items()):
    print(f"named on too few carriers: {named} of {carriers_of}; not recorded at their fork: {excused}")
elif unnamed:
    print("ok")
elif clients != sorted([("127.0.0.1", "ann"), (second, "bob")]) or sum(w["carriers"] for w in writers) != len(deleted) - len(excused) \
        or not all(workstation_told(w) for w in writers):
    print(f"the outbreak summary: {writers}; unnamed because: {sorted(whys_unnamed(writers))}")
else:
    print("ok")
PY
)
    [ "$verdict" = ok ] || fail "$1: $verdict (the guard said: $(cat "$work/$1.err"))"
    node "$here/../validate_ecs.js" "$ecs" "$work/$1.json" >&2 || fail "$1: the report is not valid ECS"
    [ -n "${3:-}" ] && return
    grep -qP "\tdeleted, written by bob from \Q$second_ip\E \(pc-bob\)$" "$work/$1.out" ||
        fail "$1: no row names bob: $(head -n 5 "$work/$1.out")"
    grep -q "^Writers of carriers" "$work/$1.out" && grep -qP "^\Q$second_ip\E \(pc-bob\) +bob " "$work/$1.out" ||
        fail "$1: no outbreak summary naming bob's machine: $(tail -n 5 "$work/$1.out")"
}
outbreak plain

# The same, with each read of the kernel's events held back until the
# smbd children that wrote them have exited, while the guard's other
# threads follow processes: the connections recorded at their fork still
# name them.
holding=1 outbreak delayed

# --- A local writer ---------------------------------------------------------
# A shell of ann's closes the carrier it wrote, and lingers. The guard runs
# as under systemd, and its finding's journal record, heard by a listener
# at the journal's socket on a /run of the test's own, names the writer too.
mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal || fail "no /run of the test's own"
setpriv --pdeathsig KILL python3 "$here/../journal_listener.py" /run/systemd/journal/socket "$work/records" &
listener=$!
wait_until "the journal's socket" test -S /run/systemd/journal/socket
touch "$work/local.out"
start_guard local env JOURNAL_STREAM="$(stat -c %d:%i "$work/local.out")"
setpriv --reuid=2001 --regid=2001 --clear-groups bash -c 'exec 3>"$1"; cat "$2" >&3; exec 3>&-; sleep 1; :' \
    - "$share/local.exe" "$work/ann.exe" &
writer=$!
wait_until "the local carrier to arrive" grep -qs local.exe "$work/local.json"
stop_guard local
grep -q '"path":"[^"]*/local.exe".*"process":{"pid":[0-9]*,"name":"bash","executable":"/[a-z/]*bash"},"user":{"id":"2001","name":"ann"}' \
    "$work/local.json" || fail "a local writer is not named: $(cat "$work/local.json")"
grep -q '"uid":"2001","gid":"2001","owner":"ann"' "$work/local.json" || fail "a local carrier's owner: $(cat "$work/local.json")"
grep -qP "\tdeleted, written by ann \(bash, pid [0-9]+\)$" "$work/local.out" || fail "a local writer's row: $(cat "$work/local.out")"
wait "$writer"
wait_until "the journal record" grep -qs FIXTARNEL_WRITER_PID "$work/records"
kill "$listener"
wait "$listener" 2>/dev/null
umount /run
python3 - "$work/records" <<'PY' || fail "the journal record of a local writer: $(cat "$work/records")"
import json, sys
record = [r for r in map(json.loads, open(sys.argv[1])) if r.get("FIXTARNEL_ACTION") == "deleted"][0]
assert record["FIXTARNEL_WRITER_COMMAND"] == "bash" and int(record["FIXTARNEL_WRITER_PID"]) > 0, record
assert (record["FIXTARNEL_WRITER_UID"], record["FIXTARNEL_WRITER_USER"]) == ("2001", "ann"), record
assert record["MESSAGE"].endswith(", written by ann (bash, pid " + record["FIXTARNEL_WRITER_PID"] + ")"), record
assert not any(key.startswith("FIXTARNEL_CLIENT_") for key in record), record
PY

# --- A program of a user's that calls itself smbd -----------------------------
# eve copies a program into her own folder as sbin/smbd, beside a bin/smbstatus
# of hers, opens a TCP connection, forks, and the child writes a carrier and,
# once it is gone, becomes root for a moment through a setuid program that
# drops it again in the same process. Nothing of hers runs as root, and the carrier goes
# without a client named: the guard says once that this smbd is not root's.
echo "eve:x:4242:4242::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
eve=$work/eve
mkdir -p "$eve/sbin" "$eve/bin"
cp "$(readlink -f /usr/bin/python3)" "$eve/sbin/smbd"
printf '#!/bin/sh\nid >%s/ran-as-root\n' "$eve" >"$eve/bin/smbstatus"
printf '[global]\n' >"$eve/smb.conf"
chmod 755 "$eve/bin/smbstatus"
chown -R 4242:4242 "$eve"
start_guard impostor
setpriv --reuid=4242 --regid=4242 --clear-groups --pdeathsig KILL "$eve/sbin/smbd" - "$share/eve.exe" "$work/ann.exe" \
    -s "$eve/smb.conf" <<'PY' &
import os, socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
client = socket.create_connection(listener.getsockname())
served, _ = listener.accept()
child = os.fork()
if child == 0:
    with open(sys.argv[1], "wb") as out:
        out.write(open(sys.argv[2], "rb").read())
    while os.path.exists(sys.argv[1]):
        time.sleep(0.01)
    time.sleep(1)  # the guard names its writer after removing the carrier
    os.execv("/usr/bin/mount", ["mount", "--fake", "-a"])
os.waitpid(child, 0)
time.sleep(3)  # time for smbstatus to be run, were it to be
PY
impostor=$!
wait_until "the impostor's carrier to arrive" grep -qs eve.exe "$work/impostor.json"
wait "$impostor"
stop_guard impostor
[ ! -e "$eve/ran-as-root" ] || fail "a program of eve's ran: $(cat "$eve/ran-as-root")"
python3 - "$work/impostor.json" "$eve/sbin/smbd" <<'PY' || fail "the impostor's carrier: $(cat "$work/impostor.json")"
import json, sys
line = [l for l in map(json.loads, open(sys.argv[1])) if l["event"]["action"] == "deleted"][0]
assert "client" not in line, line
assert line["process"]["executable"] == sys.argv[2] and line["user"] == {"id": "4242", "name": "eve"}, line
PY
[ "$(grep -c "not root's" "$err")" -eq 1 ] &&
    grep -qxF "fixtarnel: smbd at $eve/sbin/smbd is not root's: the smbd that forked it runs as uid 4242: its clients are not named" "$err" ||
    fail "the impostor is not told of once: $(cat "$err")"
grep -F "/eve.exe" "$work/impostor.out" | grep -q " from " && fail "the impostor's row names a client: $(cat "$work/impostor.out")"

# --- Without the right to follow processes ---------------------------------------
# The guard still removes every carrier, says once that writers go unnamed,
# and names none wrongly.
start_guard unnamed setpriv --bounding-set=-net_admin --inh-caps=-net_admin
smb_put here ann PC-ANN "$work/ann.exe" $(names ann-unnamed- 3) &
smb_put second bob PC-BOB "$work/bob.exe" $(names bob-unnamed- 3)
wait $!
wait_until "the carriers to go" share_empty
stop_guard unnamed
[ "$(grep -c 'writers are not named' "$err")" -eq 1 ] &&
    grep -qx 'fixtarnel: writers are not named once they have exited: following processes takes CAP_NET_ADMIN' "$err" ||
    fail "without CAP_NET_ADMIN, stderr: $(cat "$err")"
check_writers unnamed 6 unnamed

stop_smbd
finish "writers"
