#!/usr/bin/env bash
# configure.sh KIND [BUILD_DIR]: configures one of the project's build trees
# with every option its script relies on, whatever an earlier configure of the
# same tree left in its cache (CMake keeps -D options from one run to the
# next, so a tree configured one way by one script would otherwise stay that
# way for the next).
#
#   host        build/host: g++, Debug, sanitizers, the firmware sub-build
#               (DxeCore.efi and its check); used by run.sh and test.sh
#   host-clang  build/host-clang: clang++ 14, no sanitizers, no firmware
#   bench       build/bench: Release, no sanitizers, the benchmarks
#   fuzz        build/fuzz: clang 14, libFuzzer programs with sanitizers
#   debug       build/debug: g++, Debug, no sanitizers, the debug configuration
#               (images and DxeCore.efi with DWARF); used by run.sh --gdb
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: configure.sh host|host-clang|bench|fuzz|debug [BUILD_DIR]}
dir=${2:-build/$kind}

all_off=(-DDXE_FIRMWARE=OFF -DDXE_BENCH=OFF -DDXE_FUZZ=OFF -DDXE_DEBUG_INFO=OFF)
case "$kind" in
  host)
    cc=gcc cxx=g++
    options=("${all_off[@]}" -DCMAKE_BUILD_TYPE=Debug -DDXE_SANITIZE=ON -DDXE_FIRMWARE_SUBBUILD=ON) ;;
  host-clang)
    cc=clang-14 cxx=clang++-14
    options=("${all_off[@]}" -DCMAKE_BUILD_TYPE=Debug -DDXE_SANITIZE=OFF -DDXE_FIRMWARE_SUBBUILD=OFF) ;;
  bench)
    cc=gcc cxx=g++
    options=("${all_off[@]}" -DCMAKE_BUILD_TYPE=Release -DDXE_SANITIZE=OFF -DDXE_FIRMWARE_SUBBUILD=OFF -DDXE_BENCH=ON) ;;
  fuzz)
    cc=clang-14 cxx=clang++-14
    options=("${all_off[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDXE_SANITIZE=ON -DDXE_FIRMWARE_SUBBUILD=OFF -DDXE_FUZZ=ON) ;;
  debug)
    cc=gcc cxx=g++
    options=("${all_off[@]}" -DCMAKE_BUILD_TYPE=Debug -DDXE_SANITIZE=OFF -DDXE_FIRMWARE_SUBBUILD=ON -DDXE_DEBUG_INFO=ON) ;;
  *)
    echo "configure.sh: unknown build '$kind'" >&2
    exit 2 ;;
esac

# A tree made with another generator or compiler cannot be switched in place:
# it is made anew. (The compiler is compared by family, so that a tree
# configured with the default c++ is kept.)
cache="$dir/CMakeCache.txt"
if [ -f "$cache" ]; then
  generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  family_of() { case "$1" in *clang*) echo clang ;; *) echo gnu ;; esac; }
  if [ "$generator" != Ninja ] || [ "$(family_of "$compiler")" != "$(family_of "$cxx")" ]; then
    echo "configure.sh: $dir was made with ${generator:-another generator} and ${compiler:-another compiler}; making it anew"
    rm -rf "$dir"
  fi
fi
if [ -f "$cache" ]; then
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
else
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
fi
