#!/usr/bin/env bash
# The fault soak: N updates by vxt7-flash against vxt7-sim, each with a mix of faults drawn
# from its seed (SEED, SEED+1, ...; without SEED a random one), side by side up to the core
# count. A run that breaks a rule is printed with its seed and the command that runs it again.
#   tools/soak.sh N [SEED]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-40}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
if ! [[ $runs =~ ^[0-9]+$ && $seed =~ ^[0-9]+$ ]]; then
  echo "usage: tools/soak.sh N [SEED]" >&2
  exit 2
fi
jobs=$(nproc)
(( jobs > 16 )) && jobs=16
if [[ ! -f build/host/CMakeCache.txt ]]; then
  cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/host -j "$jobs" --target vxt7-soak >/dev/null
exec build/host/tests/host/soak/vxt7-soak "$runs" "$seed" "$jobs"
