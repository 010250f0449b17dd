#!/usr/bin/env bash
# Installs what the two builds and the tests need on Debian 12.
set -euo pipefail
packages=(cmake ninja-build g++ clang-14 lld-14 llvm-14 libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev lzma-dev liblzma-dev zlib1g-dev libdeflate-dev 7zip python3
          qemu-system-x86)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update
  # --no-install-recommends also keeps QEMU's recommended firmware packages
  # out: the QEMU target boots only our own stage.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Client programs the tests load (real third-party UEFI binaries). Tests that
# need one skip, naming the package, when it could not be had.
client_packages=(grub-efi-amd64-bin shim-unsigned ipxe systemd-boot-efi)
scripts_dir=$(dirname "$0")
"$scripts_dir/fetch-packages.sh" "${client_packages[@]}" ||
  echo "setup: warning: some client packages could not be fetched; the tests that load them will skip" >&2
