#!/usr/bin/env bash
# boot-os.sh grub|linux [QEMU ARGUMENTS]: boots Debian's GRUB or cloud
# kernel (fetched by scripts/setup.sh into build/packages) on the QEMU target
# under TCG, as the tests run them, with the serial console on the terminal
# (Ctrl-A X quits). Run through scripts/run.sh --qemu-grub or --qemu-linux,
# which build what it needs.
#
#   grub   the BDS starts GRUB from the volume; a RAM disk holds hello.txt,
#          and boot/vmlinuz and boot/initrd.img when the kernel is there, e.g.
#            linux (hd0,msdos1)/boot/vmlinuz console=ttyS0
#            initrd (hd0,msdos1)/boot/initrd.img
#            boot
#   linux  the BDS starts the kernel's EFI stub from its boot option, with
#          the test initrd and console=ttyS0 (DXE_LINUX_ARGS to change it)
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=${1:?usage: boot-os.sh grub|linux [QEMU ARGUMENTS]}
shift
build=$PWD/build/host
packages=${DXE_PACKAGE_DIR:-$PWD/build/packages}
out=$build/qemu-os
mkdir -p "$out"
grub=$packages/grub-efi-amd64-bin/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi
kernel=$(ls "$packages"/linux-image-*-cloud-amd64/boot/vmlinuz-* 2>/dev/null | tail -n 1 || true)
initrd=$build/tests/qemu/initrd/initrd.img
common=(-D "DxeCore=$build/firmware/DxeCore.efi" -D "Platform=$build/platform/qemu/platform.fv"
        -D "QemuExitMap=$build/tests/qemu/QemuExitMap.efi")
qemu=(qemu-system-x86_64 -machine q35 -accel tcg -m 256M -bios "$build/platform/qemu/reset.bin"
      -nographic -vga none -serial mon:stdio -net none -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=4
      -kernel "$build/platform/qemu/stage.elf")
case "$kind" in
  grub)
    [ -f "$grub" ] || { echo "boot-os.sh: no $grub: fetch grub-efi-amd64-bin (scripts/setup.sh)" >&2; exit 1; }
    "$build/tools/fvtool/fvtool" build tests/qemu/volumes/grub.fvm -o "$out/grub.fv" \
      "${common[@]}" -D "Grub=$grub"
    echo "This RAM disk was made by boot-os.sh." >"$out/hello.txt"
    files=("hello.txt=$out/hello.txt")
    if [ -n "$kernel" ] && [ -f "$initrd" ]; then
      files+=("boot/vmlinuz=$kernel" "boot/initrd.img=$initrd")
    fi
    python3 tests/qemu/make_disk.py "$out/disk.img" "${files[@]}" >/dev/null
    exec "${qemu[@]}" -initrd "$out/grub.fv" -fw_cfg "name=opt/dxecore/disk0,file=$out/disk.img" "$@" ;;
  linux)
    [ -n "$kernel" ] || { echo "boot-os.sh: no cloud kernel in $packages: fetch it (scripts/setup.sh)" >&2; exit 1; }
    [ -f "$initrd" ] || { echo "boot-os.sh: no $initrd: it needs cpio (scripts/setup.sh)" >&2; exit 1; }
    "$build/tools/fvtool/fvtool" build tests/qemu/volumes/linux.fvm -o "$out/linux.fv" \
      "${common[@]}" -D "Linux=$kernel" -D "Initrd=$initrd"
    # The GUIDs of the kernel's and the initrd's files in volumes/linux.fvm.
    exec "${qemu[@]}" -initrd "$out/linux.fv" -append "boot=7D3B2A91-5C4E-4F18-B6A0-E29D41C8F357 \
initrd=2A8E6D14-B3C7-4E59-9F02-6C1D7A4B8E93 -- ${DXE_LINUX_ARGS:-console=ttyS0 panic=-1}" "$@" ;;
  *)
    echo "boot-os.sh: '$kind' is neither grub nor linux" >&2
    exit 2 ;;
esac
