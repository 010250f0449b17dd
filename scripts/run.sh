#!/usr/bin/env bash
# Sets up, builds and runs dxehost on its built-in sample machine.
# Extra arguments go to dxehost (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/host -G Ninja -DDXE_FIRMWARE_SUBBUILD=OFF >/dev/null
cmake --build build/host --target dxehost
exec build/host/host/dxehost "$@"
