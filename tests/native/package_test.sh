#!/bin/bash
# What a user installs: the Debian package holds the binary, the mail
# filter's module, its man page, the systemd units, the journal's catalog
# and the bash completion, the binary runs from there (and finds its
# module there),
# the page renders without a warning, and FixTarnel.exe carries the same
# version in its resources.
#
#   package_test.sh BUILD_DIR WIN32_EXE VERSION
set -u
build=$1 exe=$2 version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/fixtarnel-package.XXXXXX") || exit 1
milter=
trap '[ -n "$milter" ] && kill -KILL "$milter" 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../checks.sh"

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$work/out/fixtarnel_${version}_amd64.deb
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $deb" >&2; exit 1; }

dpkg -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/fixtarnel" ] || fail "the package has no /usr/bin/fixtarnel"
page=$work/root/usr/share/man/man1/fixtarnel.1.gz
[ -f "$page" ] || fail "the package has no man page"
[ "$("$work/root/usr/bin/fixtarnel" --version)" == "fixtarnel $version" ] || fail "the installed binary does not tell its version"

# The mail filter's libraries are its module's alone: the program loads
# them only for --milter, from where the package puts the module, and the
# package still depends on them.
module=$work/root/usr/lib/fixtarnel/fixtarnel-mail.so
[ -f "$module" ] || fail "the package has no mail filter's module at /usr/lib/fixtarnel/fixtarnel-mail.so"
linked=$(ldd "$work/root/usr/bin/fixtarnel" | grep -E 'milter|gmime|archive')
[ -z "$linked" ] || fail "the program itself links the mail filter's libraries: $linked"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libmilter libgmime-3.0 libarchive; do
    grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done
"$work/root/usr/bin/fixtarnel" --milter="unix:$work/milter.sock" >/dev/null 2>"$work/milter.err" &
milter=$!
for ((tries = 0; tries < 250; tries++)); do
    grep -q 'filtering mail' "$work/milter.err" && break
    kill -0 "$milter" 2>/dev/null || break
    sleep 0.02
done
kill -TERM "$milter" 2>/dev/null
wait "$milter"
milter=
grep -q "filtering mail at unix:$work/milter.sock" "$work/milter.err" ||
    fail "the installed program does not load its mail filter: $(cat "$work/milter.err")"

# The scheduled scan, the guard and the completion, where systemd and
# bash-completion look; the services run the binary as the package
# installs it, whatever prefix the build was configured with.
units=$work/root/usr/lib/systemd/system
for file in "$units/fixtarnel-scan@.service" "$units/fixtarnel-scan@.timer" "$units/fixtarnel-watch@.service" \
            "$work/root/usr/share/bash-completion/completions/fixtarnel"; do
    [ -f "$file" ] || fail "the package has no ${file#"$work/root"}"
done
# The catalog journalctl -x explains the journal records by, as systemd's
# own tool compiles it for a system that has it installed.
catalog=$work/root/usr/lib/systemd/catalog/fixtarnel.catalog
if [ -f "$catalog" ]; then
    journalctl --root="$work/root" --update-catalog 2>"$work/catalog.err" || fail "the catalog does not compile: $(cat "$work/catalog.err")"
    [ "$(journalctl --root="$work/root" --list-catalog 2>/dev/null | grep -c ' fixtarnel: ')" -eq "$(grep -c '^-- ' "$catalog")" ] ||
        fail "the catalog does not explain every kind of record: $(journalctl --root="$work/root" --list-catalog 2>&1)"
else
    fail "the package has no catalog"
fi
for unit in "$units/fixtarnel-scan@.service" "$units/fixtarnel-watch@.service" "$units/fixtarnel-milter.service"; do
    grep -q '^ExecStart=/usr/bin/fixtarnel ' "$unit" ||
        fail "the packaged $(basename "$unit") does not run /usr/bin/fixtarnel: $(grep '^ExecStart=' "$unit")"
done
dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ' | grep -q "Package: fixtarnel Version: $version Architecture: amd64" ||
    fail "the package's control fields are wrong"

warnings=$(zcat "$page" | groff -ww -man -Tutf8 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
zcat "$page" | groff -man -Tutf8 2>/dev/null | grep -q -- "--write-test-samples" || fail "the man page lacks an option"
# Every long option the binary lists, and the units, have their place in
# the page (rendered as plain text, and wide, so that no name is broken
# across lines).
rendered=$(zcat "$page" | groff -man -Tutf8 -rLL=250n -P -cbou 2>/dev/null)
for word in $("$work/root/usr/bin/fixtarnel" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u) \
            fixtarnel-scan@.service fixtarnel-scan@.timer fixtarnel-watch@.service; do
    grep -qF -- "$word" <<<"$rendered" || fail "the man page does not mention $word"
done

if [ -f "$exe" ]; then
    resources=$(strings -e l "$exe")
    for field in "FileVersion" "ProductName" "FixTarnel" "FileDescription" "$version"; do
        grep -qx -- "$field" <<<"$resources" || fail "FixTarnel.exe's version resource lacks '$field'"
    done
else
    fail "no FixTarnel.exe at $exe"
fi

finish package
