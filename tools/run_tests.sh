#!/usr/bin/env bash
# Runs every test: native unit tests (plain and with ASan/UBSan), then the
# Windows build's tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
jobs=$(nproc)

cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j "$jobs"
ctest --test-dir build/host --output-on-failure -j "$jobs"

cmake -S . -B build/host-sanitize -DCMAKE_BUILD_TYPE=Debug -DVXT7_SANITIZE=ON >/dev/null
cmake --build build/host-sanitize -j "$jobs"
ctest --test-dir build/host-sanitize --output-on-failure -j "$jobs"

cmake -S . -B build/windows --toolchain cmake/mingw-i686.cmake -DVXT7_HOST_BUILD="$root/build/host" >/dev/null
cmake --build build/windows -j "$jobs"
source tools/wine_env.sh
wine_env_start
ctest --test-dir build/windows --output-on-failure -j "$jobs"

# The libFuzzer targets (clang 14, build/fuzz), side by side, about 30 s each; their kept
# regression inputs are also replayed by the host unit tests above.
bash fuzz/run_fuzz.sh 30

# The fault soak: about 40 updates against the simulated device, each with a mix of faults
# drawn from its seed (a failing run is shown with the command that runs it again). The seed is
# fixed so the same commit gets the same mixes; VXT7_SOAK_SEED picks others, tools/soak.sh N more.
bash tools/soak.sh 40 "${VXT7_SOAK_SEED:-1000}"
