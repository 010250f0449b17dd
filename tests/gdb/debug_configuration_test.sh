#!/usr/bin/env bash
# debug_configuration_test.sh SOURCE_DIR SCRATCH_DIR RELEASE_IMAGE: builds the
# firmware image of the tree in the debug configuration, checks that it
# carries DWARF for the core's functions, unwind tables and a CodeView record
# that names the image itself, then switches the same build folder back to
# the release configuration, whose image must have the bytes of
# RELEASE_IMAGE: the debug option leaves nothing behind.
set -euo pipefail
src=$1
dir=$2
release=$3
fail() { echo "debug_configuration_test: $*" >&2; exit 1; }
configure() {
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/firmware.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DDXE_DEBUG_INFO="$1" >/dev/null
  cmake --build "$dir" -j 2 >/dev/null
}
rm -rf "$dir"
configure ON
image=$dir/DxeCore.efi
sections=$(llvm-objdump-14 -h "$image")
for section in .debug_info .debug_line .debug_str .pdata; do
  grep -q " $section " <<<"$sections" || fail "the debug image has no $section section"
done
llvm-readobj-14 --coff-debug-directory "$image" | grep -q "PDBFileName: $image\$" ||
  fail "the debug image's CodeView record does not name $image"
llvm-dwarfdump-14 --name=CoreStartBringUp "$image" | grep -q DW_TAG_subprogram ||
  fail "the debug image's DWARF does not describe CoreStartBringUp"
configure OFF
cmp "$release" "$image" || fail "back in the release configuration, the image differs from $release"
rm -rf "$dir"
echo "debug_configuration_test: the debug image carries DWARF, unwind tables and its name; the release image is unchanged"
