#!/bin/sh
# The kernel's views (/proc, /sys) hold nothing that could be a carrier, and
# reading them can block or have effects: a scan must end at once having
# opened nothing below them, whether they are the target or mounted inside
# the tree. Other mounts inside the tree are scanned as usual.
#
#   system_folders.sh FIXTARNEL FORGE_FILE
#
# FIXTARNEL_TEST_OPTIONS, if set, goes before the arguments of every run.
#
# These scans read /proc and /sys; nothing is ever deleted there, since
# nothing there is a regular file of a carrier's kind.
set -eu
fixtarnel=$1
forge_file=$2
skip=77

command -v strace >/dev/null || { echo "strace is missing"; exit $skip; }
strace -qq -o /dev/null true 2>/dev/null || { echo "tracing is not permitted here"; exit $skip; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs fixtarnel under strace (after the command in $wrap, if any); prints
# each path it opened that is not a library (nor the C library's count of
# processors, read as its workers start, nor the name service's files, read
# for the names of a carrier's owner and group, nor /proc/filesystems, where
# the SELinux library that the mail filter's MIME library brings along looks
# for its file system as it loads), and fails if the run did not end
# promptly. Returns fixtarnel's exit status.
wrap=
opened_by_scan() {
    status=0
    $wrap timeout 20 strace -f -qq -s 4096 -e trace=open,openat,openat2 -o "$work/trace" \
        "$fixtarnel" ${FIXTARNEL_TEST_OPTIONS:-} --silent "$@" || status=$?
    [ $status -ne 124 ] || { echo "FAIL: the scan of $* did not end"; exit 1; }
    sed -n 's/^[0-9 ]*open[at2]*([^"]*"\([^"]*\)".*/\1/p' "$work/trace" |
        grep -v -e '^/etc/ld\.so' -e '^/lib' -e '^/usr/lib' -e '^/sys/devices/system/cpu/online$' \
            -e '^/etc/nsswitch\.conf$' -e '^/etc/passwd$' -e '^/etc/group$' -e '^/proc/filesystems$' | sort -u
    return $status
}

. "$(dirname "$0")/../checks.sh"
expect_opened() {  # what, expected paths (sorted, one a line), actual
    [ "$2" = "$3" ] ||
        fail "$(printf '%s opened (first 20):\n%s\nexpected only:\n%s' "$1" "$(echo "$3" | head -n 20)" "$2")"
}

for folder in /proc /sys; do
    case $folder in /proc) kind=proc ;; *) kind=sysfs ;; esac
    if [ "$(stat -f -c %T "$folder" 2>/dev/null)" != $kind ]; then
        echo "note: $folder is not the kernel's $kind here, not covered"
        continue
    fi
    opened=$(opened_by_scan "$folder") || fail "exit status $? for $folder"
    expect_opened "the scan of $folder" "$folder" "$opened"
done

# The same views mounted inside a tree, beside an ordinary mount that holds
# a carrier. Needs a mount namespace of its own (root).
if unshare --mount true 2>/dev/null; then
    tree=$work/tree
    mkdir -p "$tree/p" "$tree/s" "$tree/m"
    echo hello >"$tree/file"
    "$forge_file" "$work/carrier.exe" 12288 MZ d3f3cd54
    cat >"$work/mounts.sh" <<EOF
set -e
mount -t proc proc "$tree/p"
mount -t sysfs sysfs "$tree/s"
mount -t tmpfs tmpfs "$tree/m"
cp "$work/carrier.exe" "$tree/m/carrier.exe"
exec "\$@"
EOF
    wrap="unshare --mount sh $work/mounts.sh"
    status=0
    opened=$(opened_by_scan "$tree") || status=$?
    [ $status -eq 1 ] || fail "exit status $status, expected 1 for the carrier on the tmpfs mount"
    # "file" is judged by its size alone: only a carrier's size is opened.
    expect_opened "the scan of a tree with mounts" "$(printf '%s\n' "$tree" carrier.exe m p s | sort)" "$opened"
else
    echo "note: no mount namespace here, mounts inside a tree not covered"
fi

finish "system folder"
