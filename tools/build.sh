#!/bin/sh
# Configures and builds both programs: build/native (fixtarnel, tools and
# tests), build/win32 (FixTarnel.exe, cross-compiled) and build/win64 (the
# same sources for x64, which only the tests under wine64 run).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for arch in win32:i686 win64:x86_64; do
    dir=build/${arch%:*}
    cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/${arch#*:}-w64-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir" -j "$jobs"
done
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DFIXTARNEL_WIN32_DIR="$PWD/build/win32" -DFIXTARNEL_WIN64_DIR="$PWD/build/win64" >/dev/null
cmake --build build/native -j "$jobs"
