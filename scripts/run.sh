#!/usr/bin/env bash
# Sets up, builds and runs dxehost on its built-in sample machine.
# Extra arguments go to dxehost (try --help). With --qemu it boots the
# firmware in QEMU instead: our reset stage as the machine's flash (so that
# no other firmware runs), our stage with main.fv, the serial port on the
# terminal (Ctrl-A X quits); further arguments go to QEMU. It shares build/host with
# scripts/test.sh and configures it the same way (scripts/configure.sh), so
# neither changes what the other builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/configure.sh host
if [ "${1:-}" = --qemu ]; then
  shift
  cmake --build build/host --target qemu_reset qemu_stage qemu_volume
  qemu=build/host/platform/qemu
  exec qemu-system-x86_64 -machine q35 -accel kvm -accel tcg -m 256M -bios $qemu/reset.bin \
    -nographic -vga none -serial mon:stdio -net none -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=4 \
    -kernel $qemu/stage.elf -initrd $qemu/main.fv "$@"
fi
cmake --build build/host --target dxehost
exec build/host/host/dxehost "$@"
