#!/usr/bin/env bash
# VXT7_DIST=DIR tools/package.sh: a DIR holding anything but the script's own artifacts is
# refused before setup, and left as it was; the artifacts of any version are replaced; a
# missing DIR is made, a relative one from the caller's folder. The script runs from a scratch
# tree: its tools/setup.sh only leaves a mark, and its CMakeLists.txt stops the configure.
# Usage: dist_folder_test.sh PATH/TO/package.sh
set -uo pipefail
script=$1
scratch=$(mktemp -d /tmp/vxt7-dist-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/     /'; failures=$((failures + 1)); }

tree=$scratch/tree
mkdir -p "$tree/tools"
cp "$script" "$tree/tools/package.sh"
printf 'touch "%s/setup-ran"\n' "$scratch" > "$tree/tools/setup.sh"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(vxt7_update VERSION 1.2.3 LANGUAGES NONE)\nmessage(FATAL_ERROR "the build would start here")\n' \
  > "$tree/CMakeLists.txt"

# Every entry under a folder with its type, size, time and content, to see that none changed.
state() { (cd "$1" && find . -printf '%y %s %T@ %p -> %l\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
# run FOLDER DIST [OPTION...]: package.sh from FOLDER with VXT7_DIST=DIST; sets code and err.
run() {
  rm -f "$scratch/setup-ran"
  err=$(cd "$1" && VXT7_DIST=$2 bash "$tree/tools/package.sh" "${@:3}" 2>&1 >/dev/null)
  code=$?
}

# --- refused: the entry named, nothing changed, setup never reached ---------------------------
# Each case: the entry to name, then the commands that fill the folder.
refusals=(
  "notes.txt|echo mine > notes.txt"
  ".profile|echo hidden > .profile"
  "..data|echo hidden > ..data"
  "photo.jpg|touch vxt7-flash_1.0.0_amd64.deb SHA256SUMS; echo mine > photo.jpg"
  "old|mkdir old"
  "SHA256SUMS|mkdir SHA256SUMS"
  "vxt7-tools-1.0.0-win32.zip|echo mine > ../elsewhere; ln -s ../elsewhere vxt7-tools-1.0.0-win32.zip"
  "vxt7-flash_1.0.0.deb|touch vxt7-flash_1.0.0.deb"
)
for case in "${refusals[@]}"; do
  entry=${case%%|*}
  dir=$scratch/case/home
  rm -rf "$scratch/case"
  mkdir -p "$dir"
  (cd "$dir" && eval "${case#*|}")
  before=$(state "$scratch/case")
  run "$scratch" "$dir"
  name="refused: a folder holding $entry"
  if [ $code = 1 ] && [[ $err == *"holds $entry,"* ]] && [ ! -e "$scratch/setup-ran" ] && [ "$(state "$scratch/case")" = "$before" ]; then
    pass "$name"
  else
    fail "$name" "exit $code, setup $([ -e "$scratch/setup-ran" ] && echo ran || echo "not run"): $err"
  fi
done

echo mine > "$scratch/a-file"
run "$scratch" "$scratch/a-file"
[ $code = 1 ] && [[ $err == *"is not a folder"* ]] && [ ! -e "$scratch/setup-ran" ] && [ "$(cat "$scratch/a-file")" = mine ] \
  && pass "refused: DIR is a file" || fail "refused: DIR is a file" "exit $code: $err"

# A firmware to embed that is not there, from the caller's folder: before setup too.
mkdir -p "$scratch/caller"
run "$scratch/caller" "$scratch/fw-dist" -DVXT7_FIRMWARE=fw.bin
[ $code = 1 ] && [[ $err == *"$scratch/caller/fw.bin is missing"* ]] && [ ! -e "$scratch/setup-ran" ] && [ ! -e "$scratch/fw-dist" ] \
  && pass "refused: -DVXT7_FIRMWARE of a missing file" || fail "refused: -DVXT7_FIRMWARE of a missing file" "exit $code: $err"

# --- taken: earlier artifacts of any version removed, on to the build -----------------------
dir=$scratch/dist
mkdir -p "$dir"
(cd "$dir" && touch vxt7-flash_0.9.0_amd64.deb python3-vxt7_0.9.0_amd64.deb vxt7-tools-0.9.0-win32.zip SHA256SUMS \
   vxt7-flash_1.2.3_amd64.deb)
run "$scratch" "$dir"
[ -e "$scratch/setup-ran" ] && [[ $err == *"the build would start here"* ]] && [ -z "$(ls -A "$dir")" ] \
  && pass "taken: a folder of earlier artifacts, emptied of them" || fail "taken: a folder of earlier artifacts, emptied of them" "left: $(ls -A "$dir"); $err"

mkdir -p "$scratch/caller"
run "$scratch/caller" out/dist
[ -e "$scratch/setup-ran" ] && [ -d "$scratch/caller/out/dist" ] && [ ! -e "$tree/out" ] \
  && pass "taken: a missing relative DIR, made from the caller's folder" \
  || fail "taken: a missing relative DIR, made from the caller's folder" "$err"

# The same relative name in the tree holds artifacts too: only the caller's are removed.
mkdir -p "$scratch/caller/old" "$tree/old"
touch "$scratch/caller/old/vxt7-flash_0.9.0_amd64.deb" "$tree/old/vxt7-flash_0.9.0_amd64.deb"
run "$scratch/caller" old
[ -e "$scratch/setup-ran" ] && [ -z "$(ls -A "$scratch/caller/old")" ] && [ -e "$tree/old/vxt7-flash_0.9.0_amd64.deb" ] \
  && pass "taken: a relative DIR of earlier artifacts, from the caller's folder" \
  || fail "taken: a relative DIR of earlier artifacts, from the caller's folder" "left: $(ls -A "$scratch/caller/old"); $err"

run "$scratch" ""
[ -e "$scratch/setup-ran" ] && [ -d "$tree/dist" ] && pass "taken: no VXT7_DIST, dist/ of the tree" || fail "taken: no VXT7_DIST, dist/ of the tree" "$err"

if [ $failures -gt 0 ]; then
  echo "dist_folder_test.sh: $failures failed"
  exit 1
fi
echo "dist_folder_test.sh: all passed"
