#!/usr/bin/env bash
# Sets up, builds and runs dxehost on its built-in sample machine.
# Extra arguments go to dxehost (try --help). It shares build/host with
# scripts/test.sh and configures it the same way (scripts/configure.sh), so
# neither changes what the other builds. With --gdb it runs dxehost under GDB
# from build/debug, the debug configuration, where every image carries DWARF
# (docs/debugging.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
tree=host
for arg in "$@"; do
  [ "$arg" = --gdb ] && tree=debug
done
scripts/configure.sh "$tree"
cmake --build "build/$tree" --target dxehost
exec "build/$tree/host/dxehost" "$@"
