#!/usr/bin/env bash
# reproducible_firmware_test.sh SOURCE_DIR SCRATCH_DIR IMAGE: builds the
# firmware image of the same tree a second time, in another folder, and
# checks that it has the same bytes as IMAGE.
set -euo pipefail
src=$1
dir=$2
image=$3
rm -rf "$dir"
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/firmware.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j 2 >/dev/null
if ! cmp "$image" "$dir/DxeCore.efi"; then
  echo "reproducible_firmware_test: a second build differs from $image" >&2
  exit 1
fi
rm -rf "$dir"
echo "reproducible_firmware_test: two builds give the same $(stat -c %s "$image") bytes"
