#!/usr/bin/env bash
# fuzz.sh TARGET [SECONDS]: runs one libFuzzer target (tests/fuzz/<TARGET>_fuzz.cpp)
#   for a bounded time (default 60 s). New inputs go to a scratch corpus,
#   build/fuzz/corpus/<TARGET>/; the kept corpus tests/fuzz/corpus/<TARGET>/
#   (replayed by the tests) is read but never changed, although libFuzzer
#   deletes inputs of its output corpus when it finds smaller ones. Crashes go
#   to build/fuzz/artifacts/<TARGET>/.
# fuzz.sh --merge TARGET: adds to the kept corpus the scratch inputs that reach
#   edges the kept corpus does not (libFuzzer's merge only adds files). Commit
#   the new files that matter.
set -euo pipefail
cd "$(dirname "$0")/.."
merge=0
if [ "${1:-}" = --merge ]; then
  merge=1
  shift
fi
target=${1:?usage: fuzz.sh TARGET [SECONDS] | fuzz.sh --merge TARGET}
seconds=${2:-60}
scripts/setup.sh
scripts/configure.sh fuzz
cmake --build build/fuzz --target "fuzz_$target"
program=build/fuzz/tests/fuzz/"fuzz_$target"
kept=tests/fuzz/corpus/$target
scratch=build/fuzz/corpus/$target
mkdir -p "$kept" "$scratch" "build/fuzz/artifacts/$target"
if [ "$merge" -eq 1 ]; then
  before=$(find "$kept" -type f | wc -l)
  "$program" -merge=1 -max_len=65536 "$kept" "$scratch"
  after=$(find "$kept" -type f | wc -l)
  echo "fuzz.sh: $((after - before)) inputs added to $kept"
  exit 0
fi
"$program" -max_total_time="$seconds" -max_len=65536 -artifact_prefix="build/fuzz/artifacts/$target/" \
  "$scratch" "$kept"
echo "fuzz.sh: new inputs are in $scratch; 'scripts/fuzz.sh --merge $target' adds those that reach new edges to $kept"
