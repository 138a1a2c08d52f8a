#!/bin/sh
# Builds the release artefacts into build/release: the Debian package of
# the Linux tool, and the Windows archive (FixTarnel.exe, the README and
# the two harmless test samples).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh >/dev/null
version=$(sed -n 's/^project(FixTarnel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build/release
rm -rf "$out" && mkdir -p "$out/FixTarnel-$version"

(cd build/native && cpack >/dev/null)
cp "build/native/package/fixtarnel_${version}_amd64.deb" "$out/"

stage="$out/FixTarnel-$version"
cp build/win32/FixTarnel.exe README.md "$stage/"
build/native/fixtarnel --write-test-samples "$stage"
(cd "$out" && rm -f "FixTarnel-$version-win32.zip" && zip -q -r -X "FixTarnel-$version-win32.zip" "FixTarnel-$version")
rm -rf "$stage"
ls -l "$out"
