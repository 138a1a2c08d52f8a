#!/bin/bash
# Nothing unaccounted for, tried as a hostile administrator would: a scan
# short of descriptors, a folder that cannot be read, the quarantine as a
# target or unusable, reports that cannot be written, and moves across
# file systems killed halfway. Each case says what it checked and its exit
# status: 0 all checked and clean, 1 carriers dealt with, 2 anything left
# unchecked, undone or unwritten.
#
#   accounting_test.sh FIXTARNEL FORGE_FILE
set -u
forge=$2
here=$(dirname "$0")
. "$here/../work_folder.sh" accounting "$1"
. "$here/../../checks.sh"

as=()
# Runs fixtarnel with the descriptor limit in $limit, if any; sets status,
# out and err. A scan that hangs is cut off and shows as status 124.
limit=
run() {
    status=0
    (
        [ -z "$limit" ] || ulimit -n "$limit"
        exec timeout 120 "${as[@]}" "$fixtarnel" "$@"
    ) >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}
expect_status() {  # what, expected status
    [ "$status" -eq "$2" ] || fail "$1: exit status $status, expected $2 (stderr: ${err:0:400})"
}
expect_same() {  # what, expected, actual
    [ "$2" == "$3" ] || fail "$(printf '%s:\n--- expected\n%s\n--- got\n%s' "$1" "$2" "${3:0:2000}")"
}
summary() {  # the JSON report's summary line, from $out
    python3 -c 'import json,sys
for line in sys.stdin:
    o = json.loads(line)
    s = o.get("fixtarnel", {}).get("summary")
    if s is not None: print("infected=%d could_not_open=%d unreadable_folders=%d" % (s["infected"], s["could_not_open"], s["unreadable_folders"]))' <<<"$out"
}

carrier=$work/carrier.exe
"$forge" "$carrier" 12288 MZ d3f3cd54 1

# --- Short of descriptors: never a folder or file dropped ---------------------
# 30 x 30 folders, each with 20 empty files and a carrier; a chain of 2,000
# folders with a carrier at its bottom; a folder of 200,000 empty files.
python3 - "$work" "$carrier" <<'EOF'
import os, sys
work, carrier = sys.argv[1], open(sys.argv[2], 'rb').read()
def write(path, data=b''):
    with open(path, 'wb') as f: f.write(data)
for i in range(30):
    for j in range(30):
        folder = f'{work}/grid/a{i}/b{j}'
        os.makedirs(folder)
        for k in range(20): write(f'{folder}/f{k}')
        write(f'{folder}/c.exe', carrier)
os.mkdir(f'{work}/chain')
fd = os.open(f'{work}/chain', os.O_RDONLY)
for _ in range(2000):
    os.mkdir('d', dir_fd=fd)
    inner = os.open('d', os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = inner
out = os.open('c.exe', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(out, carrier)
os.close(out)
os.close(fd)
os.mkdir(f'{work}/wide')
for i in range(200000): write(f'{work}/wide/f{i}')
EOF

limit=32
for jobs in 1 16 256; do
    run -n --json "--jobs=$jobs" "$work/grid"
    expect_status "a 30x30 tree, 32 descriptors, --jobs=$jobs" 1
    expect_same "a 30x30 tree, 32 descriptors, --jobs=$jobs" "infected=900 could_not_open=0 unreadable_folders=0" "$(summary)"
done
run -n --json --jobs=256 "$work/wide"
expect_status "200,000 files, 32 descriptors, --jobs=256" 0
expect_same "200,000 files, 32 descriptors, --jobs=256" "infected=0 could_not_open=0 unreadable_folders=0" "$(summary)"
limit=1024
run -n --json --jobs=1 "$work/chain"
expect_status "a chain of 2,000 folders, 1,024 descriptors" 1
expect_same "a chain of 2,000 folders, 1,024 descriptors" "infected=1 could_not_open=0 unreadable_folders=0" "$(summary)"
limit=
rm -rf "$work/grid" "$work/chain" "$work/wide"

# --- A folder the scanning user cannot read -----------------------------------
# Listed with its reason everywhere, counted, and the scan is no success.
tree=$work/hidden
mkdir -p "$tree/private"
cp "$carrier" "$tree/private/worm.exe"
chmod 700 "$tree/private"
if [ "$(id -u)" -eq 0 ]; then
    mkdir -m 755 "$work/reports" && chown nobody "$work/reports"  # the scanning user's own
    as=("${as_nobody[@]}")
    run -n "--json=$work/reports/hidden.json" "$tree"
    as=()
    expect_status "an unreadable folder" 2
    expect_same "an unreadable folder: the listing" "$(printf '%s\n' "$tree/private	unable to read folder (Permission denied)" \
        "Scanned 0 files in 1 folder in T s: no carriers found, 0 unreadable, 1 unreadable folder.")" \
        "$(sed 's/ in [0-9.]* s:/ in T s:/' <<<"$out")"
    expect_same "an unreadable folder: the JSON entry" "$tree/private dir could-not-open failure Permission denied" \
        "$(head -n 1 "$work/reports/hidden.json" | python3 -c 'import json,sys
o = json.load(sys.stdin)
print(o["file"]["path"], o["file"]["type"], o["event"]["action"], o["event"]["outcome"], o["event"]["reason"])')"
fi

# --- The quarantine as a target, or unusable ----------------------------------
# Refused in one line before anything is touched.
q=$work/q
mkdir -p "$q/inner"
cp "$carrier" "$q/inner/kept.exe"
cp "$carrier" "$work/loose.exe"
for target in "$q" "$q/inner" "$q/inner/kept.exe"; do
    what="the quarantine's ${target#"$q"}"
    run "--move=$q" "$work/loose.exe" "$target"
    expect_status "$what as a target" 2
    [ "$(wc -l <<<"$err")" -eq 1 ] && [[ $err == "fixtarnel: cannot scan '$target': it "*" the quarantine folder" ]] ||
        fail "$what as a target: stderr: $err"
    [ -e "$work/loose.exe" ] && [ -e "$q/inner/kept.exe" ] || fail "$what as a target: a file was touched"
done
if [ "$(id -u)" -eq 0 ]; then
    mkdir -m 500 "$work/locked-q"
    chown nobody "$work/locked-q"
    chmod 755 "$work/loose.exe"
    as=("${as_nobody[@]}")
    run "--move=$work/locked-q" "$work/loose.exe"
    as=()
    expect_status "a quarantine the user cannot write to" 2
    expect_same "a quarantine the user cannot write to" \
        "fixtarnel: cannot use the quarantine folder '$work/locked-q': Permission denied" "$err"
    [ -e "$work/loose.exe" ] || fail "a quarantine the user cannot write to: the carrier moved"
fi

# --- Reports that cannot be written ------------------------------------------
small=$work/small
mkdir "$small"
for i in $(seq 1 300); do cp "$carrier" "$small/worm$i.exe"; done
if [ -w /dev/full ]; then
    status=0
    "$fixtarnel" -n "$small" >/dev/full 2>"$work/err" || status=$?
    err=$(cat "$work/err")
    expect_status "the listing into a full disk" 2
    expect_same "the listing into a full disk" "fixtarnel: cannot write the listing to 'stdout': No space left on device" "$err"
fi
# A reader that goes away: the scan ends all the same, with its totals.
status=0
statuses=$("$fixtarnel" -n --json "$small" 2>"$work/err" | head -n 1 >/dev/null; echo "${PIPESTATUS[0]}")
err=$(cat "$work/err")
[ "$statuses" -eq 2 ] || fail "a JSON reader that went away: exit status $statuses"
[[ $err == *"Scanned 300 files in 1 folder"* ]] || fail "a JSON reader that went away: no totals: ${err: -300}"
[[ $err == *"fixtarnel: cannot write the JSON report '-': Broken pipe"* ]] || fail "a JSON reader that went away: ${err: -300}"
# Standard output closed: the log never takes its place.
status=0
"$fixtarnel" -n "--log=$work/closed.log" "$small" >&- 2>"$work/err" || status=$?
expect_status "standard output closed" 2
run_log "$work/closed.log" | head -c 48 | grep -q '^Detection and Removal tool' || fail "standard output closed: the log: $(head -c 100 "$work/closed.log")"
grep -q "infected Win32" "$work/closed.log" && fail "standard output closed: the listing went into the log"
[[ $(cat "$work/err") == *"cannot write the listing to 'stdout': Bad file descriptor"* ]] ||
    fail "standard output closed: stderr: $(cat "$work/err")"
# --log and --json into one file, and a FIFO nobody reads.
printf 'earlier\n' >"$work/both"
run -n "--log=$work/both" "--json=$work/./both" "$small"
expect_status "--log and --json naming one file" 2
expect_same "--log and --json naming one file" "fixtarnel: --log and --json name the same file '$work/both'" "$err"
expect_same "--log and --json naming one file: the file" "earlier" "$(cat "$work/both")"
mkfifo "$work/fifo"
run -n "--log=$work/fifo" "$small"
expect_status "a FIFO log without a reader" 2
expect_same "a FIFO log without a reader" "fixtarnel: cannot write the log '$work/fifo': a FIFO that no process reads" "$err"

# --- kill -9 during moves across file systems ---------------------------------
# Each carrier is then whole in its place or whole in the quarantine, never
# a part of one under a quarantine name; the next scan settles each move
# cut short (its mark, NAME.intent), says so, and leaves none.
if unshare --mount true 2>/dev/null; then
    mkdir -p "$work/fs"
    result=$(unshare --mount bash -s "$work" "$fixtarnel" "$carrier" <<'EOF'
work=$1 fixtarnel=$2 carrier=$3
mount -t tmpfs tmpfs "$work/fs" || exit 99
sum=$(sha256sum <"$carrier")
partials=0 problems=0
mkdir "$work/carriers"
for i in $(seq 1 100); do cp "$carrier" "$work/carriers/w$i.exe"; done
for run in $(seq 1 12); do
    rm -rf "$work/kill"
    cp -a "$work/carriers" "$work/kill"
    "$fixtarnel" --silent "--move=$work/fs/q" "$work/kill" & pid=$!
    sleep "0.0$((RANDOM % 6))"
    kill -9 $pid 2>/dev/null
    wait $pid 2>/dev/null
    for f in "$work/kill"/*; do
        [ -e "$f" ] || continue
        [ "$(sha256sum <"$f")" = "$sum" ] || { echo "$f changed at its origin"; problems=$((problems + 1)); }
    done
    for f in "$work/fs/q"/*; do
        [ -e "$f" ] || continue
        case $f in *.json | *.jsonl | *.intent) continue ;; esac  # records, journal, marks of moves
        [ "$(sha256sum <"$f")" = "$sum" ] || { echo "partial under a quarantine name: $f"; problems=$((problems + 1)); }
    done
    records=("$work/fs/q"/*.json "$work/fs/q"/*.intent)
    python3 -c 'import json,sys
for name in sys.argv[1:]:
    try: json.load(open(name))
    except FileNotFoundError: pass' "${records[@]}" || { echo "a record that is no JSON"; problems=$((problems + 1)); }
    ls -A "$work/fs/q" 2>/dev/null | grep -q '^\.' && { echo "a hidden file in the quarantine: $(ls -A "$work/fs/q")"; problems=$((problems + 1)); }
    found=$(ls -A "$work/fs/q" 2>/dev/null | grep -c '\.intent$')
    partials=$((partials + found))
    # The next scan settles them, says so, and leaves no mark behind.
    "$fixtarnel" --silent "--move=$work/fs/q" "$work/kill" 2>"$work/sweep.err"
    [ "$(grep -cE 'a move of .* was cut short|finished the move of' "$work/sweep.err")" -eq "$found" ] ||
        { echo "the next scan said: $(cat "$work/sweep.err")"; problems=$((problems + 1)); }
    ls -A "$work/fs/q" | grep -q '\.intent$' && { echo "a mark survived the next scan"; problems=$((problems + 1)); }
    [ -z "$(ls -A "$work/kill")" ] || { echo "carriers left after the next scan: $(ls -A "$work/kill")"; problems=$((problems + 1)); }
    rm -rf "$work/fs/q"
done
echo "problems $problems"
echo "moves cut short $partials" >&2
EOF
)
    expect_same "kill -9 during moves across file systems" "problems 0" "$result"
else
    echo "note: no mount namespace here: moves across file systems not covered"
fi

finish accounting
