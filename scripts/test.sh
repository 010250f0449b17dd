#!/usr/bin/env bash
# Sets up, builds both builds (host with sanitizers, firmware image) and runs
# every test. A second host build with clang++ checks that the tree also
# builds with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/host -G Ninja >/dev/null
cmake --build build/host -j "$jobs"
CXX=clang++-14 CC=clang-14 cmake -S . -B build/host-clang -G Ninja -DDXE_FIRMWARE_SUBBUILD=OFF -DDXE_SANITIZE=OFF >/dev/null
cmake --build build/host-clang -j "$jobs"
ctest --test-dir build/host -j "$jobs" --output-on-failure --timeout 600
