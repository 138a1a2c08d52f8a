#!/bin/bash
# Several workers report exactly what one worker reports: the same log and
# JSON lines in the same order (the walk's pre-order), on generated trees
# with carriers, decoys, near misses, odd names, a wide folder and a deep
# one, for a dry run and for real removal.
#
#   jobs_identical_test.sh FIXTARNEL FORGE_FILE MAKE_TREE
set -u
fixtarnel=$1 forge=$2 make_tree=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-jobs.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../checks.sh"

tree=$work/tree
"$make_tree" "$tree" 20000 >/dev/null 2>&1 || { echo "make_tree failed"; exit 1; }
# Carriers and near misses under names a printf, a shell or a UTF-8
# decoder would trip on, spread over the tree's folders.
names=("new
line.exe" $'\xff\xfe invalid.exe' "%s%n.exe" " spaced .exe" "-dash.exe" $'tab\t.exe' "ünï.vbs" "'quote\".vbs")
mapfile -t folders < <(find "$tree" -type d | LC_ALL=C sort)
i=0
for name in "${names[@]}"; do
    for step in 0 1 2; do
        folder=${folders[$(( (i * 37 + step * 101) % ${#folders[@]} ))]}
        case $step in
        0) "$forge" "$folder/$name" 12288 MZ d3f3cd54 "$i" ;;
        1) "$forge" "$folder/$name" 1224 "'I" 417f7abe "$i" ;;
        2) "$forge" "$folder/near $name" 12288 MZ d3f3cd55 "$i" ;;
        esac
        i=$((i + 1))
    done
done
# A folder far wider than a worker's share of files, and one far deeper.
mkdir "$tree/wide"
for n in $(seq 1 600); do printf 'x' >"$tree/wide/f$n"; done
for n in 5 250 599; do "$forge" "$tree/wide/f$n" 12288 MZ d3f3cd54 "$n"; done
deep=$tree/deep
for n in $(seq 1 60); do deep=$deep/d$n; done
mkdir -p "$deep"
"$forge" "$deep/bottom.vbs" 1224 "'I" 417f7abe 9
"$forge" "$tree/deep/d1/top.exe" 12288 MZ d3f3cd54 9

# The report without what no two runs share: the time of each object, the
# seconds the scan took, and what a copy of the tree changes in each file
# (its inode, its change, birth and access times: cp reads the original).
json_without_time() { sed -E 's/"(@timestamp|seconds|inode|ctime|created|accessed|start|end|duration)":("[^"]*"|[0-9.]*)/"\1":T/g' "$1"; }

run() {  # name, options...
    local name=$1
    shift
    status=0
    "$fixtarnel" --silent "--log=$work/$name.log" "--json=$work/$name.json" "$@" >/dev/null 2>"$work/$name.err" ||
        status=$?
    [ ! -s "$work/$name.err" ] || fail "$name: stderr: $(cat "$work/$name.err")"
    echo "$status" >"$work/$name.status"
}

# Dry runs: the tree stays as it is, so every run sees the same tree.
run dry1 -n --jobs=1 "$tree"
for jobs in default 2 64; do
    if [ $jobs = default ]; then run "dry-$jobs" -n "$tree"; else run "dry-$jobs" -n -j "$jobs" "$tree"; fi
    cmp -s <(run_log "$work/dry1.log") <(run_log "$work/dry-$jobs.log") ||
        fail "dry run, $jobs jobs: the log differs from one worker's: $(diff <(tr -d '\r' <"$work/dry1.log") <(tr -d '\r' <"$work/dry-$jobs.log") | head -5)"
    cmp -s <(json_without_time "$work/dry1.json") <(json_without_time "$work/dry-$jobs.json") ||
        fail "dry run, $jobs jobs: the JSON report differs from one worker's"
    cmp -s "$work/dry1.status" "$work/dry-$jobs.status" || fail "dry run, $jobs jobs: another exit status"
done
found=$(grep -c '    FOUND' "$work/dry1.log")
[ "$found" -ge 21 ] || fail "the dry run found $found carriers, expected the 21 planted and more"

# Real removal, on two copies at the same path in turn, so that the logs
# name the same files.
cp -a "$tree" "$work/pristine"
run delete1 --jobs=1 "$tree"
rm -rf "$tree" && cp -a "$work/pristine" "$tree"
run delete-default "$tree"
cmp -s <(run_log "$work/delete1.log") <(run_log "$work/delete-default.log") || fail "removal: the log differs from one worker's"
cmp -s <(json_without_time "$work/delete1.json") <(json_without_time "$work/delete-default.json") ||
    fail "removal: the JSON report differs from one worker's"
[ "$(cat "$work/delete1.status")" = 1 ] && [ "$(cat "$work/delete-default.status")" = 1 ] ||
    fail "removal: exit statuses $(cat "$work/delete1.status") and $(cat "$work/delete-default.status"), expected 1"
[ "$(grep -c '    DELETED' "$work/delete-default.log")" = "$found" ] || fail "removal did not delete every carrier found"

finish "identical report"
