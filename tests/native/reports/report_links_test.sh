#!/bin/bash
# Report files as root in a share an ordinary user may write: a log or
# JSON report the user planted as a link, a hard link or a file of their
# own is refused before anything is scanned, and the file it would have
# reached is untouched; FIFOs and character devices still take reports.
#
#   report_links_test.sh FIXTARNEL FORGE_FILE
set -u
forge=$2
here=$(dirname "$0")
. "$here/../work_folder.sh" report-links "$1"
. "$here/../../checks.sh"
. "$here/../attacker.sh"
secret=$work/private/secret
# A carrier whose name would put a line of the attacker's choosing in the log.
plant_carrier() {
    rm -f "$share"/*.exe
    "$forge" "$share/$(printf 'c\nssh-ed25519 AAAA attacker\n.exe')" 12288 MZ d3f3cd54 1
}

# report_case WHAT OPTION REPORT EXPECTED_STATUS PLANT...
#   PLANT runs as the attacker before the scan; with status 2, stderr is
#   one line naming the report, the secret is unchanged and the carrier is
#   still there; with status 1 the report holds the finding.
report_case() {
    local what=$1 option=$2 report=$3 expected=$4
    shift 4
    rm -rf "$share"/* "$work/out"
    printf 'root only\n' >"$secret"
    chmod 600 "$secret"
    plant_carrier
    [ $# -eq 0 ] || "${attacker[@]}" "$@" || fail "$what: the attacker could not plant"
    local status=0
    timeout 20 "$fixtarnel" --silent "$option=$report" "$share" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq "$expected" ] || fail "$what: exit status $status, expected $expected ($(cat "$work/err"))"
    [ "$(cat "$secret")" = "root only" ] || fail "$what: the root file was overwritten"
    if [ "$expected" -eq 2 ]; then
        [ "$(wc -l <"$work/err")" -eq 1 ] && grep -qF "'$report'" "$work/err" ||
            fail "$what: not one line naming the report: $(cat "$work/err")"
        [ -n "$(ls "$share"/*.exe 2>/dev/null)" ] || fail "$what: the scan ran all the same"
    fi
}

for option in --log --json; do
    report_case "$option planted as a link to a root file" $option "$share/scan.out" 2 \
        ln -s "$secret" "$share/scan.out"
    report_case "$option through a planted link to a folder" $option "$share/dir/secret" 2 \
        ln -s "$work/private" "$share/dir"
    report_case "$option a file of the attacker's in a folder they may write" $option "$share/scan.out" 2 \
        touch "$share/scan.out"
    report_case "$option new in a folder others may write" $option "$share/scan.out" 2
done
# A hard link to the secret can only be made by root (the kernel's own
# protection stops the attacker), but a second name is refused all the same.
ln "$secret" "$work/private/second-name"
report_case "a report with a second name" --log "$work/private/second-name" 2
rm -f "$work/private/second-name"

# What stays allowed: a new file in a private folder (created 0600), the
# same again (appended to), devices, and a FIFO that someone reads.
report_case "a new log in a private folder" --log "$work/private/new.log" 1
[ "$(stat -c %a "$work/private/new.log")" = 600 ] || fail "a new log is not mode 0600"
printf 'old content\n' >>"$work/private/new.log"
report_case "an existing log of root's" --log "$work/private/new.log" 1
[ "$(head -n 1 "$work/private/new.log" | grep -c '^Run at ')" = 1 ] && grep -q 'old content' "$work/private/new.log" ||
    fail "an existing log was not appended to"
grep -q 'FOUND\|DELETED' "$work/private/new.log" || fail "the log holds no finding"
report_case "/dev/null" --log /dev/null 1
report_case "standard output" --json /dev/stdout 1
grep -q '"event"' "$work/out" || fail "--json=/dev/stdout: nothing on standard output"
mkfifo -m 0666 "$work/pipe"
cat "$work/pipe" >"$work/piped" &
report_case "a FIFO that someone reads" --log "$work/pipe" 1
wait
grep -q 'Infected files' "$work/piped" || fail "nothing came through the FIFO"

finish "report links"
