#!/bin/sh
# Installs what building and testing need on a Debian bookworm machine:
# the native toolchain and test tools, the i686 and x86-64 cross compilers,
# 32-bit Wine and wine64, and a virtual display. wine64 runs the x64 test
# build on every kernel; 32-bit Wine runs the shipped program wherever the
# kernel can run i386 code. Postfix is only for the mail filter's tests,
# which start their own: it is installed unconfigured and its services are
# masked, so the machine never runs it. The npm package @elastic/ecs, against whose
# field definitions the JSON report is checked, goes to /opt/fixtarnel-ecs,
# outside the repository. Servers installed for the tests (Samba's) are
# masked, never left to start at boot. Idempotent; runs as root or through
# sudo.
set -eu

native="cmake g++ make libgtest-dev libhivex-dev libhivex-bin libssl-dev nlohmann-json3-dev pkg-config strace time util-linux btrfs-progs clang libclang-rt-14-dev groff-base man-db dpkg-dev file zip yara systemd acl nodejs samba smbclient iproute2 libmilter-dev libgmime-3.0-dev libarchive-dev postfix"
cross="g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64"
wine="wine32:i386 wine64 xvfb xauth xdotool imagemagick fonts-wine"

if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi

ecs_version=8.11
ecs_dir=/opt/fixtarnel-ecs

missing=
for p in $native $cross $wine; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
# Debian packages npm apart from nodejs; other builds of nodejs bring it along.
command -v npm >/dev/null 2>&1 || missing="$missing npm"

install_ecs() {
    [ -f "$ecs_dir/node_modules/@elastic/ecs/package.json" ] && return 0
    $sudo mkdir -p "$ecs_dir"
    $sudo npm install --silent --no-save --no-audit --no-fund --prefix "$ecs_dir" "@elastic/ecs@$ecs_version"
}

# The tests start the servers they need (smbd, nmbd, Postfix) in namespaces
# of their own and stop them; installed as the machine's services they would
# start at every boot. Masked, so that no later install enables them again.
keep_test_servers_off() {
    command -v systemctl >/dev/null 2>&1 || return 0
    for unit in smbd.service nmbd.service samba-ad-dc.service postfix.service postfix@.service \
        postfix-resolvconf.path; do
        $sudo systemctl disable --quiet "$unit" 2>/dev/null
        $sudo systemctl mask --quiet "$unit" || echo "install-deps: cannot mask $unit" >&2
    done
}

if [ -z "$missing" ]; then
    install_ecs
    keep_test_servers_off
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# The guard's tests start their own smbd; the package must not start the
# machine's own on port 445 while it installs.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
# Postfix unconfigured: no main.cf, no mail name, nothing listening.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends $missing
install_ecs
keep_test_servers_off
