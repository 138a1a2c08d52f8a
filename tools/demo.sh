#!/bin/sh
# Sets up a fresh machine, builds both programs, then scans a generated
# harmless tree with the Linux build and prints the report log it wrote.
# The "carriers" in the tree are forged: ordinary bytes whose size, head
# and checksum were chosen to match the signatures.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh >/dev/null

forge=build/native/tools/forge_file
demo=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT
tree="$demo/share"
mkdir -p "$tree/Documents/Letters" "$tree/Downloads" "$tree/Projects/site/scripts"
printf 'Minutes of the meeting\n' >"$tree/Documents/minutes.txt"
printf 'Dear Sir,\n' >"$tree/Documents/Letters/letter.txt"
"$forge" "$tree/Downloads/setup.exe" 40960 MZ 12345678 1
"$forge" "$tree/Downloads/Photo Album.exe" 12288 MZ d3f3cd54 2
"$forge" "$tree/Downloads/almost.exe" 12288 MZ d3f3cd55 3
"$forge" "$tree/Projects/site/scripts/update.vbs" 1224 "'I" 417f7abe 4
"$forge" "$tree/Projects/site/scripts/tool.vbs" 1224 "'I" 00000000 5

echo "Scanning $tree"
status=0
build/native/fixtarnel --silent --log="$demo/report.txt" "$tree" || status=$?
echo "fixtarnel exit status: $status (0 nothing found, 1 carriers found, 2 error)"
echo "--- report log ($demo/report.txt, CR LF line ends) ---"
tr -d '\r' <"$demo/report.txt"
echo
echo "--- what is left in the tree ---"
(cd "$tree" && find . -type f | sort)
