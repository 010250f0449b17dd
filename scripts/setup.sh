#!/usr/bin/env bash
# Installs what the two builds and the tests need on Debian 12.
set -euo pipefail
packages=(cmake ninja-build g++ clang-14 lld-14 llvm-14 libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev lzma-dev liblzma-dev zlib1g-dev libdeflate-dev 7zip python3
          qemu-system-x86 gdb cpio e2fsprogs btrfs-progs xorriso)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update
  # --no-install-recommends also keeps QEMU's recommended firmware packages
  # out: the QEMU target boots only our own stage.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The kernel behind linux-image-cloud-amd64: the metapackage holds none, the
# versioned package it depends on does. Empty when the lists do not know it.
kernel_package() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
kernel=$(kernel_package)
if [ -z "$kernel" ]; then
  $sudo apt-get update -q >/dev/null 2>&1 || true
  kernel=$(kernel_package)
fi
[ -n "$kernel" ] || echo "setup: warning: no kernel package behind linux-image-cloud-amd64; the kernel test will skip" >&2

# Client programs the tests load (real third-party UEFI binaries). Tests that
# need one skip, naming the package, when it could not be had.
client_packages=(grub-efi-amd64-bin shim-unsigned ipxe systemd-boot-efi refind $kernel)
scripts_dir=$(dirname "$0")
"$scripts_dir/fetch-packages.sh" "${client_packages[@]}" ||
  echo "setup: warning: some client packages could not be fetched; the tests that load them will skip" >&2
