#!/usr/bin/env bash
# Sets up, builds and runs dxehost on its built-in sample machine.
# Extra arguments go to dxehost (try --help). With --qemu it boots the
# firmware in QEMU instead: our reset stage as the machine's flash (so that
# no other firmware runs), our stage with main.fv, the serial port on the
# terminal (Ctrl-A X quits); further arguments go to QEMU. --qemu-grub and
# --qemu-linux boot Debian's GRUB (with a RAM disk) or cloud kernel on it
# (platform/qemu/boot-os.sh). It shares build/host with
# scripts/test.sh and configures it the same way (scripts/configure.sh), so
# neither changes what the other builds. With --gdb it builds build/debug,
# the debug configuration, where every image carries DWARF, and runs dxehost
# under GDB, or (with --qemu) starts QEMU waiting for GDB on port 1234 and
# says how to attach (docs/debugging.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
tree=host
for arg in "$@"; do
  [ "$arg" = --gdb ] && tree=debug
done
scripts/configure.sh "$tree"
if [ "${1:-}" = --qemu ]; then
  shift
  args=()
  for arg in "$@"; do
    if [ "$arg" = --gdb ]; then args+=(-s -S); else args+=("$arg"); fi
  done
  cmake --build "build/$tree" --target qemu_reset qemu_stage qemu_volume
  qemu="build/$tree/platform/qemu"
  if [ "$tree" = debug ]; then
    echo "run.sh: QEMU waits for GDB on port 1234; attach from another terminal with" >&2
    echo "  gdb -q -ex 'source tools/gdb/dxe.py' -ex 'dxe-symbols --auto' -ex 'target remote :1234' $qemu/stage.elf" >&2
  fi
  exec qemu-system-x86_64 -machine q35 -accel kvm -accel tcg -m 256M -bios "$qemu/reset.bin" \
    -nographic -vga none -serial mon:stdio -net none -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=4 \
    -kernel "$qemu/stage.elf" -initrd "$qemu/main.fv" ${args[@]+"${args[@]}"}
fi
if [ "${1:-}" = --qemu-grub ] || [ "${1:-}" = --qemu-linux ]; then
  kind=${1#--qemu-}
  shift
  cmake --build build/host --target qemu_reset qemu_stage qemu_volume fvtool QemuExitMap qemu_test_initrd
  exec platform/qemu/boot-os.sh "$kind" "$@"
fi
cmake --build "build/$tree" --target dxehost
exec "build/$tree/host/dxehost" "$@"
