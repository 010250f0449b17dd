#!/usr/bin/env bash
# fuzz.sh TARGET [SECONDS]: runs one libFuzzer target (a tests/fuzz/<TARGET>_fuzz.cpp)
# for a bounded time, seeded with and adding to its kept corpus
# tests/fuzz/corpus/<TARGET>/. Commit new corpus files that matter.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-60}
scripts/setup.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDXE_FUZZ=ON \
  -DDXE_FIRMWARE_SUBBUILD=OFF >/dev/null
cmake --build build/fuzz --target "fuzz_$target"
mkdir -p "tests/fuzz/corpus/$target"
build/fuzz/tests/fuzz/"fuzz_$target" -max_total_time="$seconds" -max_len=65536 "tests/fuzz/corpus/$target"
