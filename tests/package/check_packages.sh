#!/usr/bin/env bash
# Checks what tools/package.sh made in DIST (default dist/): the .debs' files with their modes
# and owners, its control fields, lintian, the package unpacked and run, its man page against
# --help, its completions driven in bash, zsh and fish, the Windows zip, and SHA256SUMS.
# With -u the package must carry the udev rule for USB 1234:abcd (tools/package.sh given
# -DVXT7_USB_VID=1234 -DVXT7_USB_PID=abcd).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
udev=0
[ "${1:-}" = -u ] && udev=1 && shift
dist=$(cd "${1:-$root/dist}" && pwd) || exit 1
version=$(sed -n 's/^project(vxt7_update VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
deb=$dist/vxt7-flash_${version}_amd64.deb
zip=$dist/vxt7-tools-${version}-win32.zip
scratch=$(mktemp -d /tmp/vxt7-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/     /'; failures=$((failures + 1)); }
# same NAME EXPECTED GOT
same() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3"))"; fi
}

# --- the .deb's files -------------------------------------------------------------------
expected_files="-rwxr-xr-x root/root ./usr/bin/vxt7-flash
-rw-r--r-- root/root ./usr/lib/vxt7-flash/vxt7-flash-dashboard.so
-rw-r--r-- root/root ./usr/share/bash-completion/completions/vxt7-flash
-rw-r--r-- root/root ./usr/share/doc/vxt7-flash/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/vxt7-flash/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vxt7-flash/copyright
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/vxt7-flash.fish
-rw-r--r-- root/root ./usr/share/man/man1/vxt7-flash.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_vxt7-flash
-rw-r--r-- root/root ./usr/lib/systemd/system/vxt7-flash-station@.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/vxt7-flash.conf
-rw-r--r-- root/root ./usr/share/doc/vxt7-flash/examples/station.toml"
[ $udev = 1 ] && expected_files="$expected_files
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-vxt7.rules"
listing=$(dpkg-deb -c "$deb") || { fail "dpkg-deb -c $deb"; exit 1; }
same "deb: files, modes and owners" "$(LC_ALL=C sort <<<"$expected_files")" \
     "$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | LC_ALL=C sort)"
same "deb: every directory 0755 root/root" "" "$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$listing")"

# --- control fields ---------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
same "control: Package" "vxt7-flash" "$(field Package)"
same "control: Version" "$version" "$(field Version)"
same "control: Architecture" "amd64" "$(field Architecture)"
same "control: Section" "electronics" "$(field Section)"
same "control: Priority" "optional" "$(field Priority)"
depends=$(field Depends)
for library in libc6 libstdc++6 libserialport0; do
  [[ ", $depends" == *", $library"* ]] && pass "control: Depends has $library" || fail "control: Depends has $library" "$depends"
done
same "control: Recommends libpq5, opened only for PostgreSQL" "libpq5 (>= 9.0~)" "$(field Recommends)"
[[ $depends != *libpq* ]] && pass "control: Depends has no libpq" || fail "control: Depends has no libpq" "$depends"
[[ $(field Installed-Size) =~ ^[0-9]+$ ]] && pass "control: Installed-Size" || fail "control: Installed-Size"
[[ $(field Maintainer) == *"<"*"@"*">" ]] && pass "control: Maintainer" || fail "control: Maintainer"

# --- lintian: no error, only the warnings the README explains ---------------------------
explained="copyright-without-copyright-notice"
report=$(lintian "$deb" 2>/dev/null)
errors=$(grep '^E:' <<<"$report")
same "lintian: no error" "" "$errors"
unexplained=$(grep '^W:' <<<"$report" | awk '{print $3}' | grep -vxF "$explained" | sort -u)
same "lintian: every warning explained in the README" "" "$unexplained"

# --- unpacked and run -------------------------------------------------------------------
unpacked=$scratch/root
dpkg -x "$deb" "$unpacked"
flash=$unpacked/usr/bin/vxt7-flash
out=$("$flash" --version)
[[ $out =~ ^vxt7-flash\ ${version//./\\.}(\ \(git\ [0-9a-f]+(-dirty)?\))?$ ]] && pass "run: --version" || fail "run: --version" "$out"
help=$("$flash" --help) && [[ $help == *"Usage: vxt7-flash"* ]] && pass "run: --help" || fail "run: --help"
file "$flash" | grep -q ', stripped' && pass "binary: stripped" || fail "binary: stripped" "$(file "$flash")"
dynamic=$(readelf -d "$flash")
headers=$(readelf -lh "$flash")
grep -q 'BIND_NOW' <<<"$dynamic" && grep -q 'GNU_RELRO' <<<"$headers" && grep -q 'DYN (Position-Independent' <<<"$headers" \
  && pass "binary: PIE, full RELRO" || fail "binary: PIE, full RELRO"
symbols=$(readelf -W --dyn-syms "$flash")
grep -q '__stack_chk_fail' <<<"$symbols" && grep -q '__snprintf_chk' <<<"$symbols" \
  && pass "binary: stack protector, fortified calls" || fail "binary: stack protector, fortified calls"
# The dashboard's library, found beside the unpacked program: a watch with --serve answers.
head -c 20000 /dev/urandom > "$scratch/dashboard.bin"
"$flash" --watch --port "$scratch/no-port-*" --serve 127.0.0.1:0 "$scratch/dashboard.bin" 2>"$scratch/serve.err" &
serving=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's|^dashboard: \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$scratch/serve.err")
  [ -n "$url" ] && break
  sleep 0.1
done
status=$([ -n "$url" ] && /usr/bin/python3 -c 'import json, sys, urllib.request
print(sorted(json.load(urllib.request.urlopen(sys.argv[1] + "api/status", timeout=10)))[:3])' "$url" 2>&1)
kill -INT $serving
wait $serving && ended=0 || ended=$?
same "run: --serve with the packaged dashboard library" "['done', 'failed', 'failed_total'] 0" "$status $ended"

if [ $udev = 1 ]; then
  rule=$(cat "$unpacked/usr/lib/udev/rules.d/60-vxt7.rules")
  for part in 'ATTRS{idVendor}=="1234"' 'ATTRS{idProduct}=="abcd"' 'TAG+="uaccess"' 'ENV{ID_MM_DEVICE_IGNORE}="1"' \
              'ENV{ID_SERIAL_SHORT}=="?*"' 'SYMLINK+="vxt7/$env{ID_SERIAL_SHORT}"'; do
    [[ $rule == *"$part"* ]] && pass "udev rule: $part" || fail "udev rule: $part" "$rule"
  done
  # The packaged doctor knows the identity and looks for the rule (in a scratch root).
  mkdir -p "$scratch/doctor-root/var/lock"
  line=$(VXT7_DOCTOR_ROOT=$scratch/doctor-root "$flash" doctor | grep ' udev-rule: ')
  same "doctor: rule missing" "warn  udev-rule: 60-vxt7.rules is not installed: the port is not given to the logged-in user; fix: sudo apt install ./vxt7-flash_${version}_amd64.deb" "$line"
  install -D -m 0644 "$unpacked/usr/lib/udev/rules.d/60-vxt7.rules" "$scratch/doctor-root/usr/lib/udev/rules.d/60-vxt7.rules"
  line=$(VXT7_DOCTOR_ROOT=$scratch/doctor-root "$flash" doctor | grep ' udev-rule: ')
  same "doctor: rule installed" "ok    udev-rule: 60-vxt7.rules is installed (USB 1234:abcd)" "$line"
fi

source "$root/tests/package/check_service.sh"

# --- the man page -----------------------------------------------------------------------
page=$unpacked/usr/share/man/man1/vxt7-flash.1.gz
gzip -t "$page" && [ "$(gzip -l "$page" | awk 'NR == 2 {print $4}')" ] && pass "man: gzip" || fail "man: gzip"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
same "man: renders without warnings" "" "$warnings"
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
expected_date=$(LC_ALL=C date -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}" '+%B %Y')
[[ $(tail -n 1 <<<"$rendered") == *"$expected_date"* ]] && pass "man: dated $expected_date" || fail "man: dated $expected_date" "$(tail -n 1 <<<"$rendered")"
options_of() { grep -oE '(^|[ ,])--[a-z][a-z-]*' | sed 's/^[ ,]*//' | sort -u; }
help_options=$(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -E '^  -' | options_of)
man_options=$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$rendered" | grep -E '^       -' | options_of)
same "man: OPTIONS are --help's" "$help_options" "$man_options"

# --- completions, driven in each shell --------------------------------------------------
mkdir "$scratch/cwd" && cd "$scratch/cwd" && touch fw.hex
source "$root/tests/complete_in_shells.sh"
bash_complete() { complete_bash "$unpacked/usr/share/bash-completion/completions/vxt7-flash" '' "$@"; }
same "bash: --po" "--port" "$(bash_complete vxt7-flash --po)"
same "bash: do" "doctor" "$(bash_complete vxt7-flash do)"
same "bash: st" "stats" "$(bash_complete vxt7-flash st)"
same "bash: FIRMWARE is a file" "fw.hex" "$(bash_complete vxt7-flash --all fw)"
same "bash: --json takes a file" "fw.hex" "$(bash_complete vxt7-flash --json f)"
same "bash: doctor --json -" "-" "$(bash_complete vxt7-flash doctor --json '')"
same "bash: doctor --po" "--port" "$(bash_complete vxt7-flash doctor --po)"

zsh_complete() { complete_zsh "$unpacked/usr/share/zsh/vendor-completions" "$@"; }
same "zsh: --po" "--port" "$(zsh_complete 'vxt7-flash --po' '--port')"
same "zsh: do" "doctor" "$(zsh_complete 'vxt7-flash do' 'doctor')"
same "zsh: FIRMWARE is a file" "fw.hex" "$(zsh_complete 'vxt7-flash --all fw' 'fw.hex')"

fish_complete() { complete_fish "$unpacked/usr/bin" "$unpacked/usr/share/fish/vendor_completions.d" "$1"; }
same "fish: --po" "--port" "$(fish_complete 'vxt7-flash --po')"
fish_complete 'vxt7-flash do' | grep -qx doctor && pass "fish: do" || fail "fish: do" "$(fish_complete 'vxt7-flash do')"
fish_complete 'vxt7-flash hi' | grep -qx history && pass "fish: hi" || fail "fish: hi" "$(fish_complete 'vxt7-flash hi')"
same "fish: FIRMWARE is a file" "fw.hex" "$(fish_complete 'vxt7-flash --all fw')"
same "fish: doctor --po" "--port" "$(fish_complete 'vxt7-flash doctor --po')"

# --- python3-vxt7: the Python module -----------------------------------------------------
pydeb=$dist/python3-vxt7_${version}_amd64.deb
if [ -d "$root/python" ]; then
  listing=$(dpkg-deb -c "$pydeb") || fail "python3-vxt7: dpkg-deb -c $pydeb"
  module=$(dpkg-deb -c "$pydeb" | awk '{print $6}' | grep '/_vxt7\..*\.so$')
  same "python3-vxt7: files, modes and owners" "$(LC_ALL=C sort <<EXPECTED
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/vxt7/__init__.py
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/vxt7/__init__.pyi
-rw-r--r-- root/root ./usr/lib/python3/dist-packages/vxt7/py.typed
-rw-r--r-- root/root ./usr/share/doc/python3-vxt7/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/python3-vxt7/copyright
-rw-r--r-- root/root ${module:-the module}
EXPECTED
)" "$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | LC_ALL=C sort)"
  [[ $module == ./usr/lib/python3/dist-packages/vxt7/_vxt7.cpython-311-x86_64-linux-gnu.so ]] \
    && pass "python3-vxt7: the module for Python 3.11" || fail "python3-vxt7: the module for Python 3.11" "$module"
  same "python3-vxt7: Section" "python" "$(dpkg-deb -f "$pydeb" Section)"
  same "python3-vxt7: Version" "$version" "$(dpkg-deb -f "$pydeb" Version)"
  py_depends=$(dpkg-deb -f "$pydeb" Depends)
  [[ $py_depends == "python3 (>= 3.11~), python3 (<< 3.12), "*libserialport0* && $py_depends == *libsqlite3-0* &&
     $py_depends != *vxt7-flash* && $py_depends != *libpq* ]] \
    && pass "python3-vxt7: Depends" || fail "python3-vxt7: Depends" "$py_depends"
  same "python3-vxt7: Recommends libpq5, opened only for PostgreSQL" "libpq5 (>= 9.0~)" \
       "$(dpkg-deb -f "$pydeb" Recommends)"
  report=$(lintian "$pydeb" 2>/dev/null)
  same "python3-vxt7: lintian, no error" "" "$(grep '^E:' <<<"$report")"
  same "python3-vxt7: lintian, every warning explained" "" \
       "$(grep '^W:' <<<"$report" | awk '{print $3}' | grep -vxF "$explained" | sort -u)"
  py_root=$scratch/python-root
  dpkg -x "$pydeb" "$py_root"
  printf '\x01\x02\x03' > "$scratch/tiny.bin"
  imported=$(cd "$scratch" && PYTHONPATH=$py_root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import sys, vxt7
firmware = vxt7.load_firmware(sys.argv[1])
print(vxt7.__version__, vxt7.__file__.startswith(sys.argv[2]), firmware.format, len(firmware.image))' "$scratch/tiny.bin" "$py_root" 2>&1)
  same "python3-vxt7: unpacked, imported, reads a firmware file" "$version True bin 16384" "$imported"
  recorded=$(cd "$scratch" && XDG_STATE_HOME=$scratch/state PYTHONPATH=$py_root/usr/lib/python3/dist-packages \
    /usr/bin/python3 -c '
import sys, vxt7
with vxt7.Recorder(sys.argv[1] + "/records.sqlite") as recorder:
    record = vxt7.update(sys.argv[1] + "/no-such-port", sys.argv[1] + "/tiny.bin", recorder=recorder)
print(record.result, [kept.id == record.id for kept in vxt7.history(sys.argv[1] + "/records.sqlite")])' "$scratch" 2>&1)
  same "python3-vxt7: keeps a record in an SQLite file and finds it again" "port_error [True]" "$recorded"
fi

# --- the Windows zip --------------------------------------------------------------------
top=vxt7-tools-${version}-win32
same "zip: one folder, both programs, libpq.dll, README.txt, LICENSE.txt, the third-party notice and PostgreSQL's copyright" \
     "$(printf '%s\n' "$top/" "$top/COPYRIGHT-PostgreSQL.txt" "$top/LICENSE.txt" "$top/README.txt" "$top/THIRD-PARTY.txt" \
                     "$top/libpq.dll" "$top/vxt7-flash.exe" "$top/vxt7-update.exe")" \
     "$(unzip -Z1 "$zip" | LC_ALL=C sort)"
unzip -q "$zip" -d "$scratch/zip"
for text in README.txt LICENSE.txt THIRD-PARTY.txt COPYRIGHT-PostgreSQL.txt; do
  file_path=$scratch/zip/$top/$text
  bare=$(tr -d '\r' < "$file_path" | wc -l)
  crlf=$(grep -c $'\r$' "$file_path")
  [ "$bare" -gt 0 ] && [ "$bare" = "$crlf" ] && iconv -f UTF-8 -t UTF-8 "$file_path" >/dev/null \
    && pass "zip: $text is UTF-8 with CR LF" || fail "zip: $text is UTF-8 with CR LF" "$bare lines, $crlf with CR LF"
done
grep -q "$version" "$scratch/zip/$top/README.txt" && pass "zip: README.txt names the version" || fail "zip: README.txt names the version"
for exe in vxt7-flash.exe vxt7-update.exe; do
  description=$(file "$scratch/zip/$top/$exe")
  [[ $description == *"PE32 executable"*"Intel 80386"* ]] && ! i686-w64-mingw32-objdump -h "$scratch/zip/$top/$exe" | grep -q '\.debug' \
    && pass "zip: $exe is 32-bit and stripped" || fail "zip: $exe is 32-bit and stripped" "$description"
done
description=$(file "$scratch/zip/$top/libpq.dll")
libpq_imports=$(i686-w64-mingw32-objdump -p "$scratch/zip/$top/libpq.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | LC_ALL=C sort | tr '\n' ' ')
[[ $description == *"PE32 executable (DLL)"*"Intel 80386"* ]] \
  && pass "zip: libpq.dll is a 32-bit DLL" || fail "zip: libpq.dll is a 32-bit DLL" "$description"
same "zip: libpq.dll needs only DLLs of Windows" "advapi32.dll kernel32.dll msvcrt.dll secur32.dll shell32.dll ws2_32.dll " \
     "$libpq_imports"
# The notice names each source package as tools/thirdparty.sh fetched it.
for package in sqlite3 postgresql-15; do
  cached=$(bash "$root/tools/thirdparty.sh" 2>/dev/null | sed -n "s/^$([ $package = sqlite3 ] && echo SQLITE || echo LIBPQ)_DIR=//p")
  grep -q "Debian source package: $package $(cat "$cached/debian-version")" "$scratch/zip/$top/THIRD-PARTY.txt" \
    && grep -q ".dsc SHA-256: $(cat "$cached/dsc-sha256")" "$scratch/zip/$top/THIRD-PARTY.txt" \
    && pass "zip: THIRD-PARTY.txt names $package, its version and .dsc SHA-256" \
    || fail "zip: THIRD-PARTY.txt names $package, its version and .dsc SHA-256"
done
grep -q "PostgreSQL" "$scratch/zip/$top/COPYRIGHT-PostgreSQL.txt" \
  && pass "zip: PostgreSQL's copyright file" || fail "zip: PostgreSQL's copyright file"

# vxt7-flash.exe carries the version (fixed and string FileVersion/ProductVersion); the
# window tool's resources are its own and carry none.
version_resource() {
  /usr/bin/python3 - "$1" <<'PY'
import re, struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    print("none")
    sys.exit()
file_ms, file_ls, product_ms, product_ls = struct.unpack("<4I", data[at + 8:at + 24])
fixed = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
def text(key):
    found = re.search(re.escape(key.encode("utf-16-le")) + rb"(?:\0\0)+((?:[^\0]\0)+)", data)
    return found.group(1).decode("utf-16-le") if found else "-"
print(fixed(file_ms, file_ls), fixed(product_ms, product_ls), text("FileVersion"), text("ProductVersion"))
PY
}
same "zip: vxt7-flash.exe's version resource" "$version.0 $version.0 $version $version" \
     "$(version_resource "$scratch/zip/$top/vxt7-flash.exe")"
same "zip: vxt7-update.exe's resources unchanged (no version)" "none" "$(version_resource "$scratch/zip/$top/vxt7-update.exe")"

# The window tool carries the demo image (tools/package.sh was given no VXT7_FIRMWARE).
/usr/bin/python3 "$root/tools/make_demo_firmware.py" "$scratch/demo.bin" 823388 >/dev/null
/usr/bin/python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read().find(open(sys.argv[1], "rb").read()) < 0)' \
    "$scratch/demo.bin" "$scratch/zip/$top/vxt7-update.exe" \
  && pass "zip: vxt7-update.exe carries the demo image" || fail "zip: vxt7-update.exe carries the demo image"

# --- without the USB identity no rule is installed ---------------------------------------
plain=$root/build/host
if [ -f "$plain/CMakeCache.txt" ] && ! grep -q '^VXT7_USB_VID:STRING=.' "$plain/CMakeCache.txt"; then
  DESTDIR=$scratch/plain cmake --install "$plain" --prefix /usr >/dev/null
  [ -x "$scratch/plain/usr/bin/vxt7-flash" ] && [ ! -e "$scratch/plain/usr/lib/udev" ] \
    && pass "a build without VXT7_USB_VID installs no udev rule" || fail "a build without VXT7_USB_VID installs no udev rule"
fi

# --- the folder: this version's artifacts only (an earlier version's are replaced) --------
expected_dist=$(printf '%s\n' SHA256SUMS "vxt7-flash_${version}_amd64.deb" "vxt7-tools-${version}-win32.zip")
[ -e "$dist/python3-vxt7_${version}_amd64.deb" ] && expected_dist=$(printf '%s\n' "$expected_dist" "python3-vxt7_${version}_amd64.deb")
same "dist: this version's artifacts and nothing else" "$(LC_ALL=C sort <<<"$expected_dist")" "$(ls -A "$dist" | LC_ALL=C sort)"

# --- SHA256SUMS -------------------------------------------------------------------------
same "SHA256SUMS: every .deb and .zip, bare names" "$(cd "$dist" && ls -1 -- *.deb *.zip)" \
     "$(awk '{print $2}' "$dist/SHA256SUMS")"
(cd "$dist" && sha256sum -c --quiet SHA256SUMS) && pass "SHA256SUMS: sha256sum -c" || fail "SHA256SUMS: sha256sum -c"

if [ $failures -gt 0 ]; then
  echo "check_packages.sh: $failures failed"
  exit 1
fi
echo "check_packages.sh: all passed"
