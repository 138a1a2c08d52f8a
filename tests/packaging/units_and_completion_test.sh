#!/bin/bash
# What `cmake --install` puts beside the binary: the systemd units pass
# systemd's own check and run the scan and the guard they are meant for
# (the guard within the unit's capabilities and system call filter), and
# the bash completion offers what --help lists and the names each argument
# takes. Nothing here starts or enables a unit.
#
#   units_and_completion_test.sh FIXTARNEL SOURCE_DIR BUILD_DIR
set -u
fixtarnel=$1 build=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-units.XXXXXX") || exit 1
guard=
trap '[ -n "$guard" ] && kill -KILL "$guard" 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../checks.sh"

prefix=$work/prefix
(cd "$work" && cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/cmake_install.cmake") >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install failed" >&2; exit 1; }
service=$prefix/lib/systemd/system/fixtarnel-scan@.service
timer=$prefix/lib/systemd/system/fixtarnel-scan@.timer
watch=$prefix/lib/systemd/system/fixtarnel-watch@.service
milter=$prefix/lib/systemd/system/fixtarnel-milter.service
completion=$prefix/share/bash-completion/completions/fixtarnel
for file in "$service" "$timer" "$watch" "$milter" "$completion"; do
    [ -f "$file" ] || { echo "FAIL: nothing installed at ${file#"$prefix"/}" >&2; exit 1; }
done
cmp -s "$fixtarnel" "$prefix/bin/fixtarnel" || fail "the installed binary is not the one built"

# --- The units ---

# The service runs the installed binary, silently, on the instance's path,
# moving carriers into the quarantine in its state folder; each finding is
# a record of the journal of its own (tested with the journal's records).
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$service")"
[ "$(grep -c '^ExecStart=' "$service")" -eq 1 ] || fail "the service should have exactly one ExecStart="
[ "${command[0]-}" == "$prefix/bin/fixtarnel" ] || fail "ExecStart runs '${command[0]-}', not the installed binary"
[ "${command[*]: -1}" == "%f" ] || fail "ExecStart does not end with the instance's path %f: ${command[*]}"
for option in --silent --move=%S/fixtarnel/quarantine; do
    [[ " ${command[*]} " == *" $option "* ]] || fail "ExecStart lacks $option: ${command[*]}"
done
[[ " ${command[*]} " == *" --json "* ]] && fail "ExecStart writes JSON into the journal beside its records: ${command[*]}"
grep -qx 'StateDirectory=fixtarnel' "$service" || fail "the service has no state folder for its quarantine"
! grep -n '@[A-Z_]*@' "$service" || fail "the installed service still holds a placeholder"
# Carriers found is exit status 1, and it must stay a failure for monitoring.
! grep -Eq '^SuccessExitStatus=.*\b1\b' "$service" || fail "the service counts exit status 1 (carriers found) as a success"

# bounding_set UNIT: the unit's CapabilityBoundingSet= as setpriv takes it.
bounding_set() {
    local capabilities capability bounding=-all
    read -r -a capabilities <<<"$(sed -n 's/^CapabilityBoundingSet=//p' "$1")"
    for capability in "${capabilities[@]}"; do
        capability=${capability#CAP_}
        bounding+=",+${capability,,}"
    done
    echo "$bounding"
}

# That command line, within the unit's bounding set of capabilities, on a
# carrier of another user that no one may read, in a sticky folder, with
# a security.* attribute (as Samba keeps a file's Windows ACL) and a POSIX
# ACL: the carrier goes into the quarantine, whose record keeps them; the
# scan says nothing and exits 1.
if [ "$(id -u)" -eq 0 ] && command -v setpriv setfacl >/dev/null; then
    bounding=$(bounding_set "$service")
    tree=$work/share
    mkdir -p "$tree/sticky" "$work/state/fixtarnel"
    chmod 1777 "$tree/sticky"
    chmod 700 "$work/state/fixtarnel"
    "$fixtarnel" --write-test-samples "$tree/sticky" || fail "cannot write the test samples"
    sample=$tree/sticky/fixtarnel-test-sample.exe
    python3 -c 'import os, sys; os.setxattr(sys.argv[1], "security.NTACL", b"\x04\x00ntacl")' "$sample"
    setfacl -m u:daemon:r "$sample"
    chown nobody "$tree/sticky"/*
    chmod 000 "$tree/sticky"/*
    scan=("${command[@]:0:${#command[@]}-1}")
    scan=("${scan[@]//%S/$work/state}")
    setpriv --inh-caps=-all --bounding-set="$bounding" --no-new-privs "${scan[@]}" "$tree" >"$work/stdout" 2>"$work/stderr"
    status=$?
    [ "$status" -eq 1 ] || fail "the service's command exits $status on two carriers, not 1 (stderr: $(cat "$work/stderr"))"
    [ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] || fail "the service's command writes: $(cat "$work/stdout" "$work/stderr")"
    [ -z "$(ls "$tree/sticky")" ] || fail "the service's command, within the unit's capabilities, left $(ls "$tree/sticky")"
    record=$(grep -l 'fixtarnel-test-sample.exe' "$work/state/fixtarnel/quarantine"/*.json 2>/dev/null | head -n 1)
    grep -q '"name":"security.NTACL"' "$record" 2>/dev/null || fail "the record lacks the security.* attribute: $(cat "$record" 2>/dev/null)"
    grep -q '"name":"system.posix_acl_access"' "$record" 2>/dev/null || fail "the record lacks the ACL: $(cat "$record" 2>/dev/null)"
else
    echo "not root, or no setpriv or setfacl: the scan's command is not run"
fi

grep -qx 'OnCalendar=daily' "$timer" || fail "the timer is not daily"
grep -qx 'Persistent=true' "$timer" || fail "the timer does not catch up on a missed run (Persistent=true)"
grep -qx 'WantedBy=timers.target' "$timer" || fail "enabling the timer does not hook it into timers.target"

# An instance as `systemctl enable fixtarnel-scan@srv-share.timer` makes it.
# verify checks that ExecStart's binary exists and that man:fixtarnel(1)
# opens; a unit it rejects shows in its output, not in its exit status.
if command -v systemd-analyze >/dev/null; then
    mkdir "$work/units"
    for unit in "$service" "$timer" "$watch" "$milter"; do
        name=$(basename "$unit")
        ln -s "$unit" "$work/units/${name/@./@srv-share.}"
    done
    verify=$(cd "$work/units" && MANPATH=$prefix/share/man systemd-analyze verify \
        ./fixtarnel-scan@srv-share.service ./fixtarnel-scan@srv-share.timer ./fixtarnel-watch@srv-share.service \
        ./fixtarnel-milter.service 2>&1)
    echo "systemd-analyze verify says:${verify:+$'\n'}${verify:- nothing}"
    ! grep -qi 'fixtarnel' <<<"$verify" || fail "systemd-analyze verify finds fault with the units"
    # Both run as root, the guard with rights few services need: what they
    # are still exposed to must stay low.
    for unit in fixtarnel-scan@srv-share.service fixtarnel-watch@srv-share.service; do
        exposure=$(cd "$work/units" && systemd-analyze security --offline=true "./$unit" 2>&1 |
            sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
        echo "$unit: exposure $exposure"
        awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.5) }' || fail "$unit is exposed at ${exposure:-?}, more than 2.5"
    done
    # The mail filter reads what any sender wrote: it runs with nothing.
    exposure=$(cd "$work/units" && systemd-analyze security --offline=true ./fixtarnel-milter.service 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "the mail filter's unit: exposure $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.5) }' || fail "the mail filter's unit is exposed at ${exposure:-?}, over 2.5"
else
    fail "systemd-analyze is missing (Debian package systemd)"
fi

# --- The guard's unit ---

# The guard runs the installed binary on the instance's path, silently,
# each finding a record of the journal; it starts at boot once enabled, and
# comes back after a failure.
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$watch")"
[ "$(grep -c '^ExecStart=' "$watch")" -eq 1 ] || fail "the guard's unit should have exactly one ExecStart="
[ "${command[0]-}" == "$prefix/bin/fixtarnel" ] || fail "the guard's ExecStart runs '${command[0]-}'"
[ "${command[*]: -1}" == "%f" ] || fail "the guard's ExecStart does not end with %f: ${command[*]}"
for option in --watch --silent; do
    [[ " ${command[*]} " == *" $option "* ]] || fail "the guard's ExecStart lacks $option: ${command[*]}"
done
! grep -n '@[A-Z_]*@' "$watch" || fail "the installed guard's unit still holds a placeholder"
grep -qE '^ReadWritePaths=-%f( |$)' "$watch" || fail "the guard may not write inside its path"
grep -qx 'Restart=on-failure' "$watch" || fail "the guard is not restarted after a failure"
grep -qx 'WantedBy=multi-user.target' "$watch" || fail "enabling the guard does not start it at boot"

# Every system call the guard makes, from its start to its stop, that the
# unit's SystemCallFilter= lets through, as systemd-analyze expands its sets.
allowed_calls() {
    local word
    for word in "$@"; do
        case $word in
            @*) allowed_calls $(systemd-analyze syscall-filter "$word" 2>/dev/null | sed -n '2,$s/^ *\([@a-z0-9_-]\+\).*/\1/p') ;;
            *) echo "$word" ;;
        esac
    done
}
# That command line, within the unit's bounding set of capabilities, on a
# tree of harmless samples: it removes those there at the start and those
# written while it watches, says that it watches and nothing else, and
# SIGTERM ends it with status 0.
if [ "$(id -u)" -eq 0 ] && command -v systemd-analyze strace setpriv >/dev/null; then
    bounding=$(bounding_set "$watch")
    guarded=$work/guarded
    mkdir "$guarded"
    "$fixtarnel" --write-test-samples "$guarded"
    setpriv --inh-caps=-all --bounding-set="$bounding" --no-new-privs \
        strace -f -qq -o "$work/calls" "${command[@]:0:${#command[@]}-1}" "$guarded" >"$work/guard.journal" 2>"$work/guard.err" &
    tracer=$!
    for ((tries = 0; tries < 500; tries++)); do
        grep -q watching "$work/guard.err" && [ ! -e "$guarded/fixtarnel-test-sample.exe" ] && break
        sleep 0.02
    done
    # strace passes no signal on: the guard is the process whose execve
    # starts the trace.
    guard=$(awk 'NR == 1 && / execve\(/ { print $1 }' "$work/calls")
    [ -n "$guard" ] || { fail "cannot tell the guard's process from $(head -n 1 "$work/calls")"; guard=$tracer; }
    "$fixtarnel" --write-test-samples "$guarded"
    for ((tries = 0; tries < 500; tries++)); do
        [ -z "$(ls "$guarded")" ] && break
        sleep 0.02
    done
    kill -TERM "$guard"
    wait "$tracer"
    status=$?
    guard=
    [ "$status" -eq 0 ] || fail "the guard's command exits $status on SIGTERM, not 0 (stderr: $(cat "$work/guard.err"))"
    [ -z "$(ls "$guarded")" ] || fail "the guard's command, within the unit's capabilities, left $(ls "$guarded")"
    [ "$(cat "$work/guard.err")" == "fixtarnel: watching 1 folder" ] || fail "the guard's stderr: $(cat "$work/guard.err")"
    [ ! -s "$work/guard.journal" ] || fail "the guard's command writes to standard output: $(cat "$work/guard.journal")"

    read -r -a filter <<<"$(sed -n 's/^SystemCallFilter=//p' "$watch")"
    allowed=$(allowed_calls "${filter[@]}" | sort -u)
    used=$(sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$work/calls" | sort -u)
    [ "$(wc -l <<<"$used")" -gt 20 ] || fail "strace saw too few system calls: $used"
    forbidden=$(comm -23 <(echo "$used") <(echo "$allowed") | tr '\n' ' ')
    [ -z "$forbidden" ] || fail "the guard's unit forbids system calls the guard makes: $forbidden"
    echo "the guard's system calls, all allowed by its unit: $(tr '\n' ' ' <<<"$used")"
else
    echo "not root, or no strace or setpriv: the guard's command is not run"
fi

# --- The mail filter's unit ---

# A user of its own, in the MTA's group, which alone may use its socket;
# the JSON report on standard output (the journal); refused messages kept
# in its state folder.
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$milter")"
[ "$(grep -c '^ExecStart=' "$milter")" -eq 1 ] || fail "the mail filter's unit should have exactly one ExecStart="
[ "${command[0]-}" == "$prefix/bin/fixtarnel" ] || fail "the mail filter's ExecStart runs '${command[0]-}'"
for option in --milter=unix:/run/fixtarnel-milter/milter.sock --silent --json --move=/var/lib/fixtarnel-milter/quarantine; do
    [[ " ${command[*]} " == *" $option "* ]] || fail "the mail filter's ExecStart lacks $option: ${command[*]}"
done
for line in DynamicUser=yes Group=postfix RuntimeDirectory=fixtarnel-milter RuntimeDirectoryMode=0750 \
    StateDirectory=fixtarnel-milter UMask=0007 CapabilityBoundingSet= NoNewPrivileges=yes Restart=on-failure \
    WantedBy=multi-user.target; do
    grep -qx "$line" "$milter" || fail "the mail filter's unit lacks $line"
done

# That command line as a user without rights, within the unit's system
# call filter, filtering one message through the milter protocol: the
# carrier is refused, SIGTERM ends it with status 0 after the summary.
if [ "$(id -u)" -eq 0 ] && command -v systemd-analyze strace setpriv python3 >/dev/null; then
    place=$work/milter
    mkdir -m 0755 "$place"
    chmod 0755 "$work"
    "$fixtarnel" --write-test-samples "$place"
    # The unit's own user owns its state folder: its quarantine takes no
    # folder others may change.
    chown -R nobody:nogroup "$place"
    python3 - "$place/fixtarnel-test-sample.exe" >"$place/carrier.eml" <<'PYTHON'
import sys
from email.message import EmailMessage
m = EmailMessage()
m["Subject"] = "photos"
m.set_content("see attached\n")
m.add_attachment(open(sys.argv[1], "rb").read(), maintype="application", subtype="octet-stream", filename="photo.exe")
sys.stdout.buffer.write(m.as_bytes())
PYTHON
    socket=unix:$place/milter.sock
    run=("${command[0]}" "--milter=$socket" --silent --json "--move=$place/quarantine")
    setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
        strace -f -qq -o "$place/milter.calls" "${run[@]}" >"$work/milter.journal" 2>"$work/milter.err" &
    tracer=$!
    for ((tries = 0; tries < 500; tries++)); do
        grep -q 'filtering mail' "$work/milter.err" && break
        sleep 0.02
    done
    reply=$(python3 "$(dirname "$0")/../native/mail/milter_client.py" "$socket" "$place/carrier.eml" 2>&1 | head -n 1)
    [[ $reply == "550 5.7.1 "*"fixtarnel-test-sample"* || $reply == "550 5.7.1 "*"photo.exe"* ]] ||
        fail "the mail filter's command answers '$reply' to a carrier"
    filter_pid=$(awk 'NR == 1 && / execve\(/ { print $1 }' "$place/milter.calls")
    kill -TERM "${filter_pid:-$tracer}"
    wait "$tracer"
    status=$?
    [ "$status" -eq 0 ] || fail "the mail filter's command exits $status on SIGTERM, not 0"
    [ "$(cat "$work/milter.err")" == "fixtarnel: filtering mail at $socket" ] ||
        fail "the mail filter's stderr: $(cat "$work/milter.err")"
    grep -q '"action":"rejected"' "$work/milter.journal" && grep -q '"action":"mail-summary"' "$work/milter.journal" ||
        fail "the journal does not get the refusal and the summary: $(cat "$work/milter.journal")"
    [ "$(ls "$place/quarantine" | grep -c '^[0-9].*Z-[0-9a-f]*$')" -eq 1 ] || fail "the refused message is not kept"
    read -r -a filter <<<"$(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$milter")"
    read -r -a denied <<<"$(sed -n 's/^SystemCallFilter=~//p' "$milter")"
    allowed=$(comm -23 <(allowed_calls "${filter[@]}" | sort -u) <(allowed_calls "${denied[@]}" | sort -u))
    used=$(sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$place/milter.calls" | sort -u)
    forbidden=$(comm -23 <(echo "$used") <(echo "$allowed") | tr '\n' ' ')
    [ -z "$forbidden" ] || fail "the mail filter's unit forbids system calls it makes: $forbidden"
    echo "the mail filter's system calls, all allowed by its unit: $(tr '\n' ' ' <<<"$used")"
fi

# --- The completion ---

# The function the completion registers for `fixtarnel`, run as readline
# would run it on WORD...; prints the offers sorted, logs every compopt it
# asks for to $work/compopt and what it says on stderr to
# $work/completion.err. A subshell, so an error in it cannot end this
# script. SIGPIPE is ignored, as some terminals leave it, so that a
# pipeline cut short shows as an error.
complete_words() {
    (
        trap '' PIPE
        # shellcheck disable=SC1090
        . "$completion"
        function=$(complete -p fixtarnel 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
        [ -n "$function" ] || { echo "no completion function for fixtarnel" >&2; exit 1; }
        compopt() { printf '%s\n' "$*" >>"$work/compopt"; }
        COMP_WORDS=(fixtarnel "$@")
        COMP_CWORD=$#
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$function" fixtarnel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort
    ) 2>>"$work/completion.err"
}

# The options --help lists, written as they are completed: "--move=" for
# --move=DIR, both "--json" and "--json=" for --json[=FILE].
help_options=$(
    "$fixtarnel" --help | grep -E '^ {2,6}-' | awk '{ for (i = 1; i <= NF && $i ~ /^-/; i++) print $i }' |
        sed -E 's/,$//; s/^(--[^=[]+)\[=.*/\1\n\1=/; s/^(--[^=]+=).*/\1/'
)
long=$(grep -- '^--' <<<"$help_options" | sort)
short=$(grep -- '^-[^-]' <<<"$help_options" | sort)
if [ "$(wc -l <<<"$long")" -lt 10 ] || [ "$(wc -l <<<"$short")" -lt 3 ]; then
    fail "cannot read the options from --help: $help_options"
fi
# The man page documents, in an entry of its own, exactly the options --help
# lists: an option missing from either, or one left in the man page after
# it went, is a fault of the documentation.
manual=$(gzip -dc "$prefix/share/man/man1/fixtarnel.1.gz" 2>/dev/null)
[ -n "$manual" ] || fail "no man page installed"
documented=$(python3 -c '
import re, sys
lines = sys.stdin.read().split("\n")
for tag, entry in zip(lines, lines[1:]):
    if tag == ".TP":
        for name in re.findall(r"(?<![\\\w])\\-((?:\\-)?[a-z0-9]+(?:\\-[a-z0-9]+)*)", entry):
            print("-" + name.replace("\\", ""))
' <<<"$manual" | sort -u)
in_help=$(sed -E 's/[=[].*//' <<<"$help_options" | sort -u)
[ "$documented" == "$in_help" ] ||
    fail "the man page's options and --help's differ: $(diff <(echo "$in_help") <(echo "$documented") | grep '^[<>]' | tr '\n' ' ')"

[ "$(complete_words --)" == "$long" ] ||
    fail "completing '--' offers $(complete_words -- | tr '\n' ' ')instead of $(tr '\n' ' ' <<<"$long")"
[ "$(complete_words -)" == "$short" ] ||
    fail "completing '-' offers $(complete_words - | tr '\n' ' ')instead of $(tr '\n' ' ' <<<"$short")"
: >"$work/compopt"
[ "$(complete_words --mo)" == "--move=" ] || fail "completing '--mo' does not give '--move='"
grep -qx -- '-o nospace' "$work/compopt" || fail "'--move=' is completed with a space after it"

t=$work/tree
mkdir -p "$t/alpha" "$t/beta" "$t/my dir"
touch "$t/afile" "$t/alpha.txt"

# check_names WHAT PREFIX WORD...: completing the last WORD offers the
# folders, or all the names, in $t (each after PREFIX), or nothing, and
# asks readline to treat the offers as file names (quoting, a slash after
# a folder). bash splits "--move=DIR" at '=' by default; a changed
# COMP_WORDBREAKS leaves it one word.
check_names() {
    local what=$1 prefix=$2 names=() name expected got
    shift 2
    case $what in
        folders) names=(alpha beta "my dir") ;;
        all) names=(alpha alpha.txt afile beta "my dir") ;;
    esac
    expected=$(for name in "${names[@]}"; do printf '%s%s/%s\n' "$prefix" "$t" "$name"; done | sort)
    : >"$work/compopt"
    got=$(complete_words "$@")
    [ "$got" == "$expected" ] || fail "completing '$*' offers [$(tr '\n' ' ' <<<"$got")] instead of [$(tr '\n' ' ' <<<"$expected")]"
    [ "$what" == none ] || grep -qx -- '-o filenames' "$work/compopt" || fail "completing '$*' does not offer file names as such"
}
check_names folders ""       --move = "$t/"
check_names folders --move=  "--move=$t/"
check_names folders ""       --move "$t/"
check_names folders ""       --silent --write-test-samples "$t/"
check_names all     ""       --log = "$t/"
check_names all     ""       --json = "$t/"
check_names all     ""       "$t/"
check_names all     ""       -n --json "$t/"
check_names all     ""       -- --move "$t/"
check_names none    ""       --exclude-dir = "$t/"
check_names none    ""       --silent = "$t/"
# The cursor right after "--move=": the folders here.
[ "$(cd "$t" && complete_words --move =)" == "$(printf '%s\n' alpha beta "my dir" | sort)" ] ||
    fail "completing right after '--move=' offers $(cd "$t" && complete_words --move = | tr '\n' ' ')"
[ "$(complete_words --move = "$t/my\\ d")" == "$t/my dir" ] || fail "completing an escaped blank does not find 'my dir'"
[ "$(complete_words --move = "\"$t/my d")" == "$t/my dir" ] || fail "completing a quoted name does not find 'my dir'"
[ ! -s "$work/completion.err" ] || fail "the completion writes to stderr: $(sort -u "$work/completion.err")"

finish "units and completion"
