#!/usr/bin/env bash
# Builds the benchmarks in Release without sanitizers and runs them, every
# case in a process of its own. Extra arguments go to the benchmark program,
# e.g. --benchmark_filter=Pool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/configure.sh bench
cmake --build build/bench --target dxebench
exec build/bench/tests/bench/dxebench "$@"
