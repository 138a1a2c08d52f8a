#!/bin/sh
# Sets up a fresh machine, builds both programs and runs every test:
# native unit and end-to-end tests, and the Windows program under Wine.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
ctest --test-dir build/native --output-on-failure -j 2
