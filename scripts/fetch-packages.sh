#!/usr/bin/env bash
# fetch-packages.sh PKG...: fetches Debian packages of client programs (boot
# loaders, drivers) that tests run, without installing them on the system.
# Each package is downloaded with `apt-get download` into build/packages/ and
# unpacked with `dpkg-deb -x` into build/packages/<pkg>/. A package already
# unpacked is left alone. Exits non-zero naming every package it could not get.
# DXE_PACKAGE_DIR overrides the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${DXE_PACKAGE_DIR:-$PWD/build/packages}
mkdir -p "$dir"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
updated=0

# Downloads one package's .deb into $dir and sets deb to its path. The package
# lists are refreshed once per run, only when a download fails (a fresh machine
# may have none, or stale ones).
download() {
  local pkg=$1
  deb=""
  while :; do
    rm -f "$dir/$pkg"_*.deb
    if (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >/dev/null 2>&1); then
      deb=$(ls "$dir/$pkg"_*.deb 2>/dev/null | head -n 1)
      [ -n "$deb" ] && return 0
    fi
    [ "$updated" -eq 0 ] || return 1
    $sudo apt-get update -q >/dev/null 2>&1 || true
    updated=1
  done
}

failed=()
for pkg in "$@"; do
  # The stamp is written only after a complete unpack, so an interrupted run
  # is redone rather than taken for done.
  [ -f "$dir/$pkg/.unpacked" ] && continue
  if ! download "$pkg"; then
    failed+=("$pkg")
    continue
  fi
  rm -rf "$dir/$pkg"
  if dpkg-deb -x "$deb" "$dir/$pkg"; then
    basename "$deb" >"$dir/$pkg/.unpacked"
    echo "fetch-packages: $pkg unpacked in ${dir#$PWD/}/$pkg"
  else
    rm -rf "$dir/$pkg"
    failed+=("$pkg")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fetch-packages: could not get ${failed[*]}" >&2
  exit 1
fi
