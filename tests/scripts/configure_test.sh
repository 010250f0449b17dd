#!/usr/bin/env bash
# configure_test.sh SOURCE_DIR SCRATCH_DIR: configures a scratch tree the way
# an earlier run of another script may have left build/host (firmware
# sub-build and sanitizers off, the debug configuration on, cached; another
# generator), then as scripts/run.sh and scripts/test.sh configure it, and
# checks that the tree then builds and checks the firmware image with the
# sanitizers on.
set -euo pipefail
src=$1
dir=$2
fail() { echo "configure_test: $*" >&2; exit 1; }
expect() { grep -q "^$1\$" "$dir/CMakeCache.txt" || fail "after configure.sh host: no '$1' in the cache"; }

rm -rf "$dir"
cmake -S "$src" -B "$dir" -G Ninja -DDXE_FIRMWARE_SUBBUILD=OFF -DDXE_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release \
  -DDXE_BENCH=ON -DDXE_DEBUG_INFO=ON >/dev/null
"$src/scripts/configure.sh" host "$dir"
expect 'DXE_FIRMWARE_SUBBUILD:BOOL=ON'
expect 'DXE_SANITIZE:BOOL=ON'
expect 'DXE_BENCH:BOOL=OFF'
expect 'DXE_DEBUG_INFO:BOOL=OFF'
expect 'CMAKE_BUILD_TYPE:STRING=Debug'
grep -q 'firmware.image_properties' "$dir/CTestTestfile.cmake" || fail "the firmware image check is not a test"

rm -rf "$dir"
cmake -S "$src" -B "$dir" -G 'Unix Makefiles' -DDXE_FIRMWARE_SUBBUILD=OFF >/dev/null
"$src/scripts/configure.sh" host "$dir"
expect 'CMAKE_GENERATOR:INTERNAL=Ninja'
expect 'DXE_FIRMWARE_SUBBUILD:BOOL=ON'
rm -rf "$dir"
echo "configure_test: a tree left with other options is configured as the scripts need it"
