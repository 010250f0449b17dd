#!/usr/bin/env bash
# Builds the benchmarks in Release without sanitizers and runs them.
# Extra arguments go to the benchmark program, e.g. --benchmark_filter=Pool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDXE_SANITIZE=OFF -DDXE_BENCH=ON \
  -DDXE_FIRMWARE_SUBBUILD=OFF >/dev/null
cmake --build build/bench --target dxebench
exec build/bench/tests/bench/dxebench "$@"
