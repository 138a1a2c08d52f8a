# Sourced by the tests of the guard on a Samba share, in a mount namespace
# of the test's own: a tmpfs share served by an smbd of the test's own,
# with its own configuration, state and users. smbd and its clients run in
# a process and network namespace that dies with the test (its first
# process dies with the test's shell), served on loopback and on a veth
# pair to a second "machine", a network namespace of its own.
#
#   . samba_share.sh WORK      sets $share, $smb_conf, $host_ip, $second_ip,
#                              $smb_port
#   add_smb_user NAME UID      a Unix and SMB user; the password is NAME-pw
#   start_smbd / stop_smbd
#   smb_client WHERE USER WORKSTATION ARGUMENT...   smbclient, on the share
#   smb_put WHERE USER WORKSTATION SOURCE NAME...   one-shot uploads
#   smb_session WHERE USER WORKSTATION PAUSE SOURCE NAME...
#                              one connection for all, pausing between
#   (WHERE is "here", the server's own loopback, or "second")

smb_root=$1
smb_port=139
host_ip=192.0.2.1
second_ip=192.0.2.23
mount -t tmpfs -o mode=0755 tmpfs "$smb_root" || { echo "cannot mount a tmpfs for the share" >&2; exit 1; }
share=$smb_root/share
smb_conf=$smb_root/smb.conf
mkdir -p "$share" "$smb_root/etc" "$smb_root"/state/{private,lock,state,cache,run,ncalrpc}
chmod 1777 "$share"

# Users of the test's own, seen only in this mount namespace.
for file in passwd group shadow; do
    cp "/etc/$file" "$smb_root/etc/$file"
    mount --bind "$smb_root/etc/$file" "/etc/$file"
done

# first_child PID: the process PID forked first.
first_child() {
    local child tries
    for ((tries = 0; tries < 500; tries++)); do
        read -r child _ <"/proc/$1/task/$1/children" 2>/dev/null
        [ -n "$child" ] && { echo "$child"; return 0; }
        sleep 0.01
    done
    return 1
}
# The server's namespaces, held by the first process of its pid namespace:
# when that dies, the kernel kills everything in it.
setpriv --pdeathsig KILL unshare --pid --fork --kill-child --net sleep infinity &
server=$(first_child $!)
setpriv --pdeathsig KILL unshare --net sleep infinity &
second=$!
while [ "$(readlink "/proc/$second/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
in_server() { nsenter --target "$server" --pid --net "$@"; }
ip_in_server() { nsenter --net="/proc/$server/ns/net" ip "$@"; }
ip_in_second() { nsenter --net="/proc/$second/ns/net" ip "$@"; }
ip_in_server link set lo up
ip_in_server link add smb-host type veth peer name smb-second netns "$second"
ip_in_server addr add "$host_ip/24" dev smb-host
ip_in_server link set smb-host up
ip_in_second link set lo up
ip_in_second addr add "$second_ip/24" dev smb-second
ip_in_second link set smb-second up

# Port 139 carries the NetBIOS session request, where a client says what
# its workstation is called.
cat >"$smb_conf" <<CONF
[global]
server role = standalone server
passdb backend = tdbsam:$smb_root/state/passdb.tdb
private dir = $smb_root/state/private
lock directory = $smb_root/state/lock
state directory = $smb_root/state/state
cache directory = $smb_root/state/cache
pid directory = $smb_root/state/run
ncalrpc dir = $smb_root/state/ncalrpc
log file = $smb_root/state/log.%m
smb ports = $smb_port
disable netbios = yes
load printers = no
printcap name = /dev/null
disable spoolss = yes
[share]
path = $share
read only = no
CONF

add_smb_user() {
    echo "$1:x:$2:$2::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
    echo "$1:x:$2:" >>/etc/group
    echo "$1:!:19000::::::" >>/etc/shadow
    printf '%s-pw\n%s-pw\n' "$1" "$1" | smbpasswd -c "$smb_conf" -a -s "$1" >/dev/null
}

# smbd signals its whole process group when it stops: a session of its own.
start_smbd() {
    in_server setsid smbd --foreground --no-process-group -s "$smb_conf" --debug-stdout -d 0 >"$smb_root/smbd.log" 2>&1 &
    smbd_pid=$(first_child $!)
    local tries
    for ((tries = 0; tries < 250; tries++)); do
        in_server smbclient -L "//$host_ip" -p "$smb_port" -N >/dev/null 2>&1 && return 0
        sleep 0.04
    done
    echo "smbd did not start: $(cat "$smb_root/smbd.log")" >&2
    return 1
}
stop_smbd() {
    kill -TERM "$smbd_pid" 2>/dev/null
    wait "$smbd_pid" 2>/dev/null
}

# smb_client WHERE USER WORKSTATION ARGUMENT...: becomes smbclient; call it
# in a subshell.
smb_client() {
    local where=$1 user=$2 workstation=$3
    shift 3
    if [ "$where" = second ]; then
        exec nsenter --pid="/proc/$server/ns/pid" --net="/proc/$second/ns/net" \
            smbclient "//$host_ip/share" -p "$smb_port" -U "$user%$user-pw" -n "$workstation" "$@"
    fi
    exec nsenter --target "$server" --pid --net \
        smbclient "//127.0.0.1/share" -p "$smb_port" -U "$user%$user-pw" -n "$workstation" "$@"
}

smb_put() {
    local where=$1 user=$2 workstation=$3 source=$4 name
    shift 4
    for name in "$@"; do
        (smb_client "$where" "$user" "$workstation" -c "put $source $name" >/dev/null 2>&1)
    done
}

# One connection for many uploads: its commands come on standard input, a
# pause after each, so that it stays open between them.
smb_session() {
    local where=$1 user=$2 workstation=$3 pause=$4 source=$5 name
    shift 5
    for name in "$@"; do
        echo "put $source $name"
        sleep "$pause"
    done | (smb_client "$where" "$user" "$workstation" >/dev/null 2>&1)
}
