#!/usr/bin/env bash
# Sets up, builds and runs dxehost on its built-in sample machine.
# Extra arguments go to dxehost (try --help). It shares build/host with
# scripts/test.sh and configures it the same way (scripts/configure.sh), so
# neither changes what the other builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/configure.sh host
cmake --build build/host --target dxehost
exec build/host/host/dxehost "$@"
