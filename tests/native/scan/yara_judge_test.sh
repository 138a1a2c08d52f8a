#!/bin/bash
# YARA as an independent judge: on a generated tree of carriers, near
# misses and oddly named files, the files a YARA rule for the two carriers
# flags, the files a dry run of fixtarnel reports as found, and the
# carriers this test planted must be one and the same set, byte for byte.
#
#   yara_judge_test.sh FIXTARNEL FORGE_FILE
#
# YARA_JUDGE_SEEDS="1 2 3" repeats a run; by default one seed differs
# from run to run.
set -u
fixtarnel=$1
forge=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-yara.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
work=$(realpath "$work")

. "$(dirname "$0")/../../checks.sh"

command -v yara >/dev/null || { echo "yara is not installed (tools/install-deps.sh)" >&2; exit 1; }

# hash.crc32 is the standard CRC-32; the carriers are known by the CRC
# register before its final inversion, so the values are complemented:
# 0xD3F3CD54 -> 0x2C0C32AB, 0x417F7ABE -> 0xBE808541. uint16 is little
# endian: "MZ" is 0x5A4D, "'I" 0x4927.
rules=$work/carrier.yar
cat >"$rules" <<'RULE'
import "hash"

rule tarnel_carrier
{
    condition:
        (uint16(0) == 0x5A4D or uint16(0) == 0x4927) and
        ((filesize == 12288 and hash.crc32(0, filesize) == 0x2C0C32AB) or
         (filesize == 1224 and hash.crc32(0, filesize) == 0xBE808541))
}
RULE

# The rule itself is checked on two forged carriers first: a wrong value
# above would make both judges agree on an empty set.
"$forge" "$work/probe.exe" 12288 MZ d3f3cd54 1 && "$forge" "$work/probe.vbs" 1224 "'I" 417f7abe 1 || exit 1
for probe in "$work/probe.exe" "$work/probe.vbs"; do
    [ "$(yara -N "$rules" "$probe")" = "tarnel_carrier $probe" ] || fail "the rule misses the forged carrier $probe"
done
rm "$work/probe.exe" "$work/probe.vbs"

seeds=${YARA_JUDGE_SEEDS:-"1 2 $(( $(date +%s) % 100000 ))"}
echo "seeds: $seeds"

tree=$work/tree
outside=$work/outside
mkdir -p "$tree" "$outside"
planted=()

# SIZE HEAD CHECKSUM PLANTED [FLIP]: a forged file, a carrier when PLANTED
# is 1; FLIP is an offset whose byte is changed after forging ("mid" for
# one the seed picks).
cases=(
    # either head at either size
    "12288 MZ d3f3cd54 1"
    "12288 'I d3f3cd54 1"
    "1224 MZ 417f7abe 1"
    "1224 'I 417f7abe 1"
    # a byte too short or too long
    "12287 MZ d3f3cd54 0"
    "12289 MZ d3f3cd54 0"
    "1223 'I 417f7abe 0"
    "1225 'I 417f7abe 0"
    # a wrong head: reversed, lower case, one letter off, a double quote
    "12288 ZM d3f3cd54 0"
    "12288 mz d3f3cd54 0"
    "12288 Mz d3f3cd54 0"
    "12288 NZ d3f3cd54 0"
    "1224 I' 417f7abe 0"
    "1224 'i 417f7abe 0"
    "1224 \"I 417f7abe 0"
    # the other size's checksum
    "1224 MZ d3f3cd54 0"
    "12288 'I 417f7abe 0"
    # the checksum one off, or the standard CRC-32's value in its place
    "12288 MZ d3f3cd55 0"
    "12288 MZ d3f3cd53 0"
    "1224 'I 417f7abf 0"
    "1224 'I 417f7abd 0"
    "12288 MZ 2c0c32ab 0"
    "1224 'I be808541 0"
    # one byte changed after forging
    "12288 MZ d3f3cd54 0 2"
    "12288 MZ d3f3cd54 0 mid"
    "12288 'I d3f3cd54 0 12287"
    "1224 'I 417f7abe 0 mid"
    "1224 MZ 417f7abe 0 1220"
)
# Names the walk and both reports must carry byte for byte; the last ones
# are not valid UTF-8 (a stray byte, an overlong '/', a surrogate).
names=("plain" "with space " "-leading-dash" "100%s%n%" "%2F%00" "Résumé ü" "档案" ".hidden"
       'quote"back\slash' $'tab\there' $'ctl\x01\x7f' $'bad\xff\xfe' $'over\xc0\xaf' $'surr\xed\xa0\x80')
exts=(.exe .vbs .EXE "" .txt)

flip() {  # file offset: changes that one byte
    local byte
    byte=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
    printf '%b' "\\x$(printf %02x $((byte ^ 0x5a)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

serial=0
# A fresh path in one of the seed's folders, under one of the odd names.
new_path() {
    serial=$((serial + 1))
    path="${folders[RANDOM % ${#folders[@]}]}/${names[RANDOM % ${#names[@]}]}$serial${exts[RANDOM % ${#exts[@]}]}"
}

for seed in $seeds; do
    RANDOM=$seed
    top=$tree/seed$seed
    folders=("$top" "$top/a" "$top/a/b b" "$top/a/b b/-c" "$top/a/b b/-c/d"$'\xe9' "$top/.dot" "$top/a/深 folder"
             "$top/a/b b/-c/%d%n")
    mkdir -p "${folders[@]}"

    for _ in 1 2; do
        for entry in "${cases[@]}"; do
            read -r size head sum carrier at <<<"$entry"
            new_path
            "$forge" "$path" "$size" "$head" "$sum" $((seed * 1000 + serial)) || fail "cannot forge $path"
            [ "${at:-}" != mid ] || at=$((2 + RANDOM % (size - 2)))
            [ -z "${at:-}" ] || flip "$path" "$at"
            [ "$carrier" -eq 0 ] || planted+=("$path")
        done
    done
    # Either head and either checksum at sizes the seed draws, most of them
    # at or next to a carrier's size: carriers when size and checksum pair.
    for _ in 1 2 3 4 5 6 7 8; do
        new_path
        case $((RANDOM % 3)) in
        0) size=$((1223 + RANDOM % 3)) ;;
        1) size=$((12287 + RANDOM % 3)) ;;
        *) size=$((6 + RANDOM % 14000)) ;;
        esac
        (( RANDOM % 2 )) && head=MZ || head="'I"
        (( RANDOM % 2 )) && sum=d3f3cd54 || sum=417f7abe
        "$forge" "$path" "$size" "$head" "$sum" $((seed * 1000 + serial)) || fail "cannot forge $path"
        { [ "$size" -eq 12288 ] && [ "$sum" = d3f3cd54 ]; } || { [ "$size" -eq 1224 ] && [ "$sum" = 417f7abe ]; } &&
            planted+=("$path")
    done
    # Files that are no carriers by any measure.
    new_path; : >"$path"
    new_path; printf M >"$path"
    new_path; printf MZ >"$path"
    new_path; printf "'I" >"$path"
    new_path; printf 'Minutes of meeting %d\n' "$seed" >"$path"
    new_path; { printf "'I"; yes 'Dim x' | head -c 1222; } >"$path"
    new_path; { printf MZ; head -c 12286 /dev/zero; } >"$path"
done

# A second name for a carrier is a carrier too.
ln "${planted[0]}" "$tree/hard link.exe" && planted+=("$tree/hard link.exe")
# What neither judge may follow: links to a carrier and to a folder of
# carriers outside the tree, a dangling link, and a FIFO nobody may block on.
"$forge" "$outside/carrier.exe" 12288 MZ d3f3cd54 7
"$forge" "$outside/carrier.vbs" 1224 "'I" 417f7abe 8
ln -s "$outside/carrier.exe" "$tree/link-to-carrier.exe"
ln -s "$outside" "$tree/link-to-outside"
ln -s "$work/missing.exe" "$tree/dangling.exe"
mkfifo "$tree/fifo.exe"

# Types, names, link targets and contents, for the dry run to leave as
# they were.
snapshot() {
    find "$tree" "$outside" -printf '%y %m %s %p -> %l\n' | LC_ALL=C sort
    find "$tree" "$outside" -type f -exec sha256sum {} + | LC_ALL=C sort -k 2
}
snapshot >"$work/before"

# --- The two judges -----------------------------------------------------
status=0
timeout 60 yara --no-follow-symlinks --recursive --no-warnings "$rules" "$tree" >"$work/yara.out" 2>"$work/yara.err" ||
    status=$?
[ "$status" -eq 0 ] || fail "yara: exit status $status: $(cat "$work/yara.err")"

status=0
timeout 60 "$fixtarnel" --silent --dry-run "--json=$work/report.jsonl" "$tree" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "fixtarnel: exit status $status, expected 1 (stderr: $(cat "$work/err"))"
[ -s "$work/out" ] && fail "fixtarnel --silent --json=FILE wrote to stdout: $(cat "$work/out")"

snapshot >"$work/after"
cmp -s "$work/before" "$work/after" || {
    fail "the dry run changed the tree"
    diff "$work/before" "$work/after" | head -n 40 >&2
}

printf '%s\n' "${planted[@]}" >"$work/planted"
echo "files in the tree: $(find "$tree" -type f | wc -l); carriers planted: ${#planted[@]}"

# Compares the three sets; prints "FAIL ..." for each disagreement.
while IFS= read -r line; do
    case $line in
    "FAIL "*) fail "${line#FAIL }" ;;
    *) echo "$line" ;;
    esac
done < <(python3 - "$tree" "$work/planted" "$work/yara.out" "$work/report.jsonl" <<'PY'
import base64, json, sys

tree, planted_file, yara_file, json_file = sys.argv[1:]
prefix = tree.encode() + b"/"

def show(paths):
    return ", ".join(repr(p[len(prefix):] if p.startswith(prefix) else p) for p in sorted(paths))

planted = set(open(planted_file, "rb").read().splitlines())

yara = set()
for line in open(yara_file, "rb").read().splitlines():
    rule, _, path = line.partition(b" ")
    if rule != b"tarnel_carrier" or not path:
        print(f"FAIL yara printed an unexpected line: {line!r}")
    yara.add(path)

found, infected, lines = [], None, 0
for number, raw in enumerate(open(json_file, "rb").read().splitlines(), 1):
    lines += 1
    try:
        entry = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        print(f"FAIL JSON line {number} is not UTF-8 JSON ({error}): {raw!r}")
        continue
    action = entry["event"]["action"]
    own = entry.get("fixtarnel", {})
    if action == "scan-summary":
        infected = own["summary"].get("infected")
        continue
    if action != "found":
        print(f"FAIL JSON line {number}: a dry run reports {action!r}: {raw!r}")
        continue
    if "path_base64" in own:
        path = base64.b64decode(own["path_base64"], validate=True)
        try:
            if path.decode("utf-8") == entry["file"]["path"]:
                print(f"FAIL JSON line {number}: path_base64 beside a valid UTF-8 path: {raw!r}")
        except UnicodeDecodeError:
            pass
    else:
        path = entry["file"]["path"].encode("utf-8")
    found.append(path)
fixtarnel = set(found)

if infected is None:
    print("FAIL the JSON report has no summary line")
elif infected != len(found):
    print(f"FAIL the summary counts {infected} infected, the report lists {len(found)} found")
if len(fixtarnel) != len(found):
    print("FAIL the JSON report lists a file more than once")

print(f"flagged by yara: {len(yara)}; found by fixtarnel: {len(fixtarnel)}")
judges = {"the test": planted, "yara": yara, "fixtarnel": fixtarnel}
for first, second in (("yara", "fixtarnel"), ("the test", "yara"), ("the test", "fixtarnel")):
    for one, other in ((first, second), (second, first)):
        missing = judges[one] - judges[other]
        if missing:
            print(f"FAIL {'planted' if one == 'the test' else 'flagged'} by {one}, not by {other}: {show(missing)}")
PY
)

finish "YARA judge"
