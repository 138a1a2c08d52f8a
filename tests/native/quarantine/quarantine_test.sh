#!/bin/bash
# The quarantine as evidence, as root: a carrier with an owner, mode, old
# mtime, an extended attribute and an ACL goes in and comes back as it was,
# within one file system and across two (a tmpfs in a mount namespace of
# the test's own); every refusal of --restore leaves its item; listings of
# an empty and a full quarantine; records that stay whole when the program
# is killed in the middle of moving.
#
#   quarantine_test.sh FIXTARNEL FORGE_FILE ECS_MODULE_DIR
set -u
forge=$2
ecs=$3
here=$(dirname "$0")
. "$here/../work_folder.sh" quarantine "$1"
. "$here/../../checks.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: giving files to other owners takes root"
    exit 0
fi

carrier_exe() { "$forge" "$1" 12288 MZ d3f3cd54 "${2:-1}"; }

# A carrier as an administrator would find one: another user's, private to
# its group, written in 2001, with a DOS attribute and an ACL.
plant() {  # path, seed
    carrier_exe "$1" "$2"
    chown 1234:1234 "$1"
    chmod 640 "$1"
    setfattr_user "$1"
    setfacl -m u:4321:r "$1"
    touch -d '2001-09-09 01:46:40.123456789 UTC' "$1"
}
setfattr_user() { python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.DOSATTRIB", b"\0\x20\xff")' "$1"; }

# Everything a restore must give back: bytes, owner, mode, times and every
# extended attribute (the ACL among them).
evidence() {
    python3 - "$1" <<'PY'
import hashlib, os, sys
path = sys.argv[1]
info = os.lstat(path)
fd = os.open(path, os.O_RDONLY | os.O_NOATIME)  # looking must not change the time of last access
content = os.read(fd, 1 << 20)
os.close(fd)
print(hashlib.sha256(content).hexdigest(), info.st_uid, info.st_gid, oct(info.st_mode),
      info.st_mtime_ns, info.st_atime_ns)
for name in sorted(os.listxattr(path, follow_symlinks=False)):
    print(name, os.getxattr(path, name, follow_symlinks=False).hex())
PY
}

# The id of the one item in quarantine $1 that came from $2.
item_of() { "$fixtarnel" --list-quarantine="$1" | awk -F '\t' -v p="$2" '$4 == p { print $1 }'; }

run() {
    status=0
    timeout 20 "$fixtarnel" "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# --- A round trip within one file system -------------------------------------
tree=$work/tree
q=$work/q
mkdir -p "$tree/share"
plant "$tree/share/worm.exe" 1
before=$(evidence "$tree/share/worm.exe")
inode=$(stat -c %i "$tree/share/worm.exe")
run --silent "--move=$q" "--log=$work/move.log" "$tree"
[ "$status" = 1 ] || fail "move: status $status ($err)"
[ -e "$tree/share/worm.exe" ] && fail "move: the carrier is still in place"
id=$(item_of "$q" "$tree/share/worm.exe")
[ -n "$id" ] || fail "move: the listing does not show the item: $("$fixtarnel" --list-quarantine="$q")"
# The item is the program's own copy, which nothing of the user's reaches.
[ "$(stat -c '%i %u:%g %a %h' "$q/$id")" != "$inode 0:0 400 1" ] && [ "$(stat -c '%u:%g %a %h' "$q/$id")" = "0:0 400 1" ] ||
    fail "move: the item is not a fresh file of root's, mode 0400: $(stat -c '%i %u:%g %a %h' "$q/$id")"
[ "$(stat -c %a "$q")" = 700 ] || fail "move: the quarantine is not private"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["moved_by"] == "copy" and r["file"]["mode"] == "0640" and r["file"]["uid"] == 1234 and any(x["name"] == "system.posix_acl_access" for x in r["file"]["xattrs"]), r' "$q/$id.json" ||
    fail "move: the record does not hold the evidence"
tr -d '\r' <"$work/move.log" | grep -qxF "$tree/share/worm.exe    MOVED    $id" || fail "move: the log's MOVED line does not name $id"
run "--restore=$q" "--json=$work/restore.json" "$id"
[ "$status" = 0 ] || fail "restore by id: status $status ($err)"
expect_row="$id	restored to $tree/share/worm.exe"
[ "$(cat "$work/out")" = "$expect_row" ] || fail "restore by id: rows: $out"
[ "$(evidence "$tree/share/worm.exe")" = "$before" ] ||
    fail "restore by id: the carrier came back changed: $(diff <(echo "$before") <(evidence "$tree/share/worm.exe"))"
[ -e "$q/$id" ] || [ -e "$q/$id.json" ] && fail "restore by id: the item or its record is still in the quarantine"
[ "$(grep -c '"action":"restored"' "$q/journal.jsonl")" = 1 ] || fail "restore by id: the journal does not say so"
grep -q '"action":"restored","outcome":"success"' "$work/restore.json" || fail "restore by id: the report does not say so"

# The next scan finds the restored carrier again.
run --silent -n "$tree"
[ "$status" = 1 ] || fail "a restored carrier is not found again by the next scan"

# --- A round trip across file systems -----------------------------------------
# The quarantine on a tmpfs: the item is a copy of root's; the record
# keeps everything, and the restore, by the original path, gives it all
# back.
if unshare --mount true 2>/dev/null; then
    mkdir -p "$work/far"
    result=$(unshare --mount bash -c '
        mount -t tmpfs -o mode=700 tmpfs "$1/far" || exit 99
        "$2" --silent "--move=$1/far/q" "$1/tree" >/dev/null; echo "move $?"
        for record in "$1"/far/q/*.json; do
            python3 -c "import json, sys; r = json.load(open(sys.argv[1])); print(r[\"moved_by\"], r[\"item_sha256\"] == r[\"file\"][\"sha256\"])" "$record"
            stat -c "%u:%g %a" "${record%.json}"
            python3 -c "import os, sys; print(*sorted(os.listxattr(sys.argv[1])))" "${record%.json}"
        done
        "$2" "--restore=$1/far/q" "$1/tree/share/worm.exe" >/dev/null; echo "restore $?"
        ls -A "$1/far/q"' - "$work" "$fixtarnel")
    [ "$result" = "$(printf '%s\n' "move 1" "copy True" "0:0 400" "" \
        "restore 0" "journal.jsonl")" ] ||
        fail "across file systems: $result"
    [ "$(evidence "$tree/share/worm.exe")" = "$before" ] ||
        fail "across file systems: the carrier came back changed: $(diff <(echo "$before") <(evidence "$tree/share/worm.exe"))"
else
    echo "skipped: the round trip across file systems (no mount namespace)"
fi

# --- Refusals ---------------------------------------------------------------------
# Each refused item stays; the others are restored; the status is 2.
rm -rf "$tree" "$q"
mkdir -p "$tree/taken" "$tree/tampered" "$tree/gone" "$tree/swapped" "$tree/fine" "$work/elsewhere" "$work/outside"
for name in taken tampered gone swapped fine; do plant "$tree/$name/worm.exe" 2; done
run --silent "--move=$q" "$tree"
declare -A ids
for name in taken tampered gone swapped fine; do ids[$name]=$(item_of "$q" "$tree/$name/worm.exe"); done
echo "a new file" >"$tree/taken/worm.exe"
chmod u+w "$q/${ids[tampered]}" && printf 'X' | dd of="$q/${ids[tampered]}" bs=1 seek=100 conv=notrunc 2>/dev/null
rmdir "$tree/gone"
rmdir "$tree/swapped" && ln -s "$work/outside" "$tree/swapped"
run "--restore=$q" "--json=$work/refused.json" "$tree/taken/worm.exe" "${ids[tampered]}" "${ids[gone]}" \
    "${ids[swapped]}" "${ids[fine]}" 20990101T000000.000000Z-000000 "$tree/never/was.exe"
[ "$status" = 2 ] || fail "refusals: status $status, expected 2"
expect_rows=(
    "$tree/taken/worm.exe	not restored: a file already has its name $tree/taken/worm.exe"
    "${ids[tampered]}	not restored: the item's bytes no longer match its record"
    "${ids[gone]}	not restored: its folder $tree/gone is missing"
    "${ids[swapped]}	not restored: a link stands on the way to its folder $tree/swapped"
    "${ids[fine]}	restored to $tree/fine/worm.exe"
    "20990101T000000.000000Z-000000	not restored: there is no such item in the quarantine"
    "$tree/never/was.exe	not restored: no item in the quarantine came from $tree/never/was.exe"
)
for row in "${expect_rows[@]}"; do grep -qF "$row" "$work/out" || fail "refusals: no row '$row' in: $out"; done
[ "$(cat "$tree/taken/worm.exe")" = "a new file" ] || fail "refusals: the file that took the name was replaced"
[ -e "$work/outside/worm.exe" ] && fail "refusals: a restore followed the link swapped in for its folder"
for name in taken tampered gone swapped; do
    [ -e "$q/${ids[$name]}" ] && [ -e "$q/${ids[$name]}.json" ] || fail "refusals: the $name item left the quarantine"
done
[ -e "$tree/fine/worm.exe" ] || fail "refusals: the item that could be restored was not"
[ "$(grep -c '"outcome":"failure"' "$work/refused.json")" = 6 ] || fail "refusals: the report does not fail six: $(cat "$work/refused.json")"

# A quarantine others may write to could hold records of their making.
chmod 770 "$q"
run "--restore=$q" "${ids[taken]}"
[ "$status" = 2 ] && [[ $err == *"it must belong to you and be writable by no one else"* ]] ||
    fail "restore from a quarantine others may write to: $status $err"
chmod 700 "$q"

# --to restores into another folder, which must exist.
run "--restore=$q" "--to=$work/missing" "${ids[taken]}"
[ "$status" = 2 ] && [[ $err == *"cannot restore into '$work/missing'"* ]] || fail "--to a missing folder: $status $err"
run "--restore=$q" "--to=$work/elsewhere" "${ids[taken]}"
[ "$status" = 0 ] || fail "--to: status $status ($out $err)"
[ "$(evidence "$work/elsewhere/worm.exe")" = "$(evidence "$tree/fine/worm.exe")" ] || fail "--to: the carrier came back changed"

# Two items of one name from two folders, put into one folder: neither
# takes the other's place, and the rows say where each went.
mkdir -p "$work/twins/a" "$work/twins/b" "$work/twins-back"
carrier_exe "$work/twins/a/same.exe" 7
carrier_exe "$work/twins/b/same.exe" 8
run --silent "--move=$work/twins-q" "$work/twins"
[ "$status" = 1 ] || fail "twins: the move: status $status ($err)"
run "--restore=$work/twins-q" --all "--to=$work/twins-back"
second=$(ls "$work/twins-back" | grep -v '^same.exe$')
[ "$status" = 0 ] && [ -e "$work/twins-back/same.exe" ] && [[ $second == *-same.exe ]] &&
    [[ $out == *"restored to $work/twins-back/same.exe"* ]] && [[ $out == *"restored to $work/twins-back/$second"* ]] ||
    fail "twins: restored into one folder: status $status, files $(ls "$work/twins-back" | tr '\n' ' '), rows $out $err"

# --- Listings ---------------------------------------------------------------------
mkdir -m 700 "$work/empty"
run --list-quarantine="$work/empty"
[ "$status" = 0 ] && [ -z "$out" ] || fail "listing an empty quarantine: status $status, rows: $out"
run --list-quarantine="$work/nowhere"
[ "$status" = 2 ] || fail "listing a missing quarantine: status $status"
run --list-quarantine="$q" --json="$work/list.json"
[ "$status" = 0 ] || fail "listing: status $status"
[ "$(wc -l <"$work/out")" = 3 ] || fail "listing: three items expected: $out"
grep -qP "^\Q${ids[gone]}\E\t\d{4}-\d\d-\d\dT[\d:.]+Z\tWin32\.Tarnel\.A@mm\t\Q$tree/gone/worm.exe\E$" "$work/out" ||
    fail "listing: no row for the item from $tree/gone: $out"
[ "$(grep -c '"kind":"state".*"action":"quarantined"' "$work/list.json")" = 3 ] || fail "listing: JSON: $(cat "$work/list.json")"
node "$here/../validate_ecs.js" "$ecs" "$work/list.json" "$work/restore.json" "$work/refused.json" >&2 ||
    fail "the listing's and restores' objects are not valid ECS"

# --- Killed while moving ------------------------------------------------------------
# Whenever the program dies, each carrier is in its place or an item whose
# record (or the mark of its move) names it, every record there is whole,
# and the next run settles what was cut short: then each carrier is in
# exactly one place.
killed=$work/killed
mkdir -p "$killed/tree"
carrier_exe "$killed/c.exe" 3
for i in $(seq 1 300); do cp "$killed/c.exe" "$killed/tree/c$i.exe"; done
for delay in 0.02 0.05 0.1 0.2; do
    "$fixtarnel" --silent "--move=$killed/q" "$killed/tree" >/dev/null 2>&1 &
    sleep "$delay"
    kill -9 $! 2>/dev/null
    wait $! 2>/dev/null
done
whole() {
    python3 - "$killed/q" "$killed/tree" "$1" <<'PY'
import json, os, re, sys
quarantine, tree, settled = sys.argv[1], sys.argv[2], sys.argv[3] == "settled"
names = os.listdir(quarantine)
items = {n for n in names if re.fullmatch(r"\d{8}T\d{6}\.\d{6}Z-[0-9a-f]{6}", n)}
kept = set()
for name in names:
    if name.endswith((".json", ".intent")):
        record = json.load(open(os.path.join(quarantine, name)))  # whole, or not there at all
        item = name.rsplit(".", 1)[0]
        if item in items: kept.add(os.path.basename(record["file"]["path"]))
        assert item in items or name.endswith(".intent"), f"a record without its item: {name}"
    assert not name.startswith("."), f"a hidden file: {name}"
left = set(os.listdir(tree))
lost = {f"c{i}.exe" for i in range(1, 301)} - left - kept
assert not lost, f"carriers neither in place nor in an item: {sorted(lost)[:5]}"
if settled:
    assert not any(n.endswith(".intent") for n in names), "a mark of a move outlived the next run"
    assert len(left) + len(items) == 300, f"{len(left)} carriers in the tree and {len(items)} items: some were doubled"
PY
}
whole killed || fail "killed while moving: the quarantine is not whole"
run --list-quarantine="$killed/q"
[ "$status" = 0 ] || fail "killed while moving: the quarantine cannot be listed"
"$fixtarnel" --silent "--move=$killed/q" "$work/empty" >/dev/null 2>&1
whole settled || fail "killed while moving: the next run did not settle the moves cut short"

finish "quarantine"
