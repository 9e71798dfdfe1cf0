#!/usr/bin/env bash
# Builds both trees.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B build/host >/dev/null
cmake --build build/host -j "$jobs"
cmake -S . -B build/windows --toolchain cmake/mingw-i686.cmake -DVXT7_HOST_BUILD="$root/build/host" >/dev/null
cmake --build build/windows -j "$jobs"
