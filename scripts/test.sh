#!/usr/bin/env bash
# Sets up, builds both builds (host with sanitizers, firmware image) and runs
# every test. A second host build with clang++ checks that the tree also
# builds with it. Each build tree is configured with every option it relies
# on (scripts/configure.sh), whatever ran before.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
scripts/configure.sh host
cmake --build build/host -j "$jobs"
# The firmware image must exist: its check is one of the tests below.
test -f build/host/firmware/DxeCore.efi || { echo "test.sh: DxeCore.efi was not built" >&2; exit 1; }
scripts/configure.sh host-clang
cmake --build build/host-clang -j "$jobs"
ctest --test-dir build/host -j "$jobs" --output-on-failure --timeout 600
