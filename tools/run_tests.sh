#!/usr/bin/env bash
# Runs every test: native unit tests (plain and with ASan/UBSan), then the
# Windows build's tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
jobs=$(nproc)
# Many end-to-end tests pace a simulated device in real time beside each other; one that a busy
# machine stalls past a time-out is run once more (ctest still prints the failed try).
retry=(--repeat until-pass:2)

cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j "$jobs"
ctest --test-dir build/host --output-on-failure -j "$jobs" "${retry[@]}"

cmake -S . -B build/host-sanitize -DCMAKE_BUILD_TYPE=Debug -DVXT7_SANITIZE=ON >/dev/null
cmake --build build/host-sanitize -j "$jobs"
ctest --test-dir build/host-sanitize --output-on-failure -j "$jobs" "${retry[@]}"

cmake -S . -B build/windows --toolchain cmake/mingw-i686.cmake -DVXT7_HOST_BUILD="$root/build/host" >/dev/null
cmake --build build/windows -j "$jobs"
source tools/wine_env.sh
wine_env_start
ctest --test-dir build/windows --output-on-failure -j "$jobs" "${retry[@]}"

# The libFuzzer targets (clang 14, build/fuzz), side by side, about 30 s each; their kept
# regression inputs are also replayed by the host unit tests above.
bash fuzz/run_fuzz.sh 30

# The fault soak: about 40 updates against the simulated device, each with a mix of faults
# drawn from its seed (a failing run is shown with the command that runs it again). The seed is
# fixed so the same commit gets the same mixes; VXT7_SOAK_SEED picks others, tools/soak.sh N more.
bash tools/soak.sh 40 "${VXT7_SOAK_SEED:-1000}"

# Packages: tools/package.sh once (with a made-up USB identity, so that the udev rule is in
# the .deb), into a scratch dist that holds an earlier version's package, which it replaces;
# then its .deb, zip and checksums are checked. It builds in trees of its own: not a file of
# build/host or build/windows may change.
dist=$root/build/package-test/dist
mkdir -p "$dist"
touch "$dist/vxt7-flash_0.9.0_amd64.deb"
build_files() { find build/host build/windows -type f -printf '%T@ %p\n' | LC_ALL=C sort -k2; }
before=$(build_files)
VXT7_DIST="$dist" bash tools/package.sh -DVXT7_USB_VID=1234 -DVXT7_USB_PID=abcd
if ! changed=$(diff <(printf '%s\n' "$before") <(build_files)); then
  printf 'run_tests.sh: tools/package.sh changed files of build/host or build/windows:\n%s\n' "$changed" >&2
  exit 1
fi
bash tests/package/check_packages.sh -u "$dist"
