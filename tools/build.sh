#!/bin/sh
# Configures and builds both programs: build/native (fixtarnel, tools and
# tests) and build/win32 (FixTarnel.exe, cross-compiled).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --no-warn-unused-cli -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/win32 -j "$jobs"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DFIXTARNEL_WIN32_DIR="$PWD/build/win32" >/dev/null
cmake --build build/native -j "$jobs"
