#!/bin/sh
# pack.sh INIT OUTPUT: packs the test initrd, a cpio archive in the kernel's
# "newc" form holding INIT as /init and the empty directories it mounts on
# (/dev, /sys), owned by root, with fixed times so that builds repeat.
set -eu
init=$1
output=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir "$root/dev" "$root/sys"
cp "$init" "$root/init"
chmod 0755 "$root/init" "$root/dev" "$root/sys"
touch -h -d @0 "$root/init" "$root/dev" "$root/sys"
(cd "$root" && printf 'init\ndev\nsys\n' | cpio -o -H newc -R 0:0 --reproducible --quiet) >"$output.tmp"
mv "$output.tmp" "$output"
