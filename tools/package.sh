#!/usr/bin/env bash
# Makes the release artifacts in dist/: the Debian packages of vxt7-flash and of the Python
# module (python3-vxt7), the Windows zip of both programs, and SHA256SUMS over them. On a fresh Debian 12 machine, as root, it installs
# what it needs first (tools/setup.sh).
#
#   tools/package.sh [-DVXT7_USB_VID=xxxx -DVXT7_USB_PID=yyyy] [-DVXT7_FIRMWARE=FILE]
#
# With the device's USB identity the package also carries its udev rule; the zip's window tool
# embeds FILE (default: the demo image). The -D options go to the Linux and the Windows build,
# both trees of their own (build/package, build/package-windows): a developer's build/host and
# build/windows are left alone. SOURCE_DATE_EPOCH (default: the last commit's time) dates the
# man page and every file in the packages; VXT7_DIST=DIR puts them elsewhere than dist/ (the
# tests' packages). DIR may hold only earlier artifacts of this script, which are replaced;
# anything else in it is refused before anything is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Paths the caller gives are from the caller's folder.
from_caller() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}
dist=$(from_caller "${VXT7_DIST:-$root/dist}")
options=()
for option in "$@"; do
  case $option in
    -DVXT7_FIRMWARE=?* | -DVXT7_FIRMWARE:FILEPATH=?*)
      option="${option%%=*}=$(from_caller "${option#*=}")"
      # The Windows build would refuse it too, but only after the Linux one.
      [ -f "${option#*=}" ] && [ -s "${option#*=}" ] \
        || { echo "package.sh: the firmware ${option#*=} is missing or empty" >&2; exit 1; } ;;
  esac
  options+=("$option")
done

# What this script makes in DIR, any version: only these are ever removed there.
is_artifact() {
  case $1 in
    vxt7-flash_*_*.deb | python3-vxt7_*_*.deb | vxt7-tools-*-win32.zip | SHA256SUMS) true ;;
    *) false ;;
  esac
}
if [ -e "$dist" ] || [ -L "$dist" ]; then
  [ -d "$dist" ] && [ ! -L "$dist" ] || { echo "package.sh: $dist is not a folder: nothing was changed" >&2; exit 1; }
  for entry in "$dist"/* "$dist"/.[!.]* "$dist"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    if ! is_artifact "$name" || [ ! -f "$entry" ] || [ -L "$entry" ]; then
      echo "package.sh: $dist holds $name, which package.sh did not make: nothing was changed;" \
           "empty the folder or give another VXT7_DIST" >&2
      exit 1
    fi
  done
fi
mkdir -p "$dist"

cd "$root"
bash tools/setup.sh
jobs=$(nproc)

version=$(sed -n 's/^project(vxt7_update VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no project(VERSION) in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
work=$root/build/package-stage
rm -rf "$work"
mkdir -p "$work"
for entry in "$dist"/* "$dist"/.[!.]* "$dist"/..?*; do
  if [ -f "$entry" ] && is_artifact "${entry##*/}"; then rm -f -- "$entry"; fi
done

# --- the Linux build, with Debian's hardening flags -----------------------------------
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# What is not given is forgotten, not kept from an earlier run: the last -D of a name counts.
defines=(-DVXT7_USB_VID= -DVXT7_USB_PID= -DVXT7_FIRMWARE= ${options[@]+"${options[@]}"})
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$cxxflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
      -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" "${defines[@]}" >/dev/null
targets=(vxt7-flash vxt7_completions vxt7_man_page)
python_module=0
if grep -q '^VXT7_PYTHON:INTERNAL=' build/package/CMakeCache.txt; then
  python_module=1
  targets+=(_vxt7)
fi
cmake --build build/package -j "$jobs" --target "${targets[@]}"

# One install, split into the packages: the Python module's files go to python3-vxt7.
staged=$work/staged
DESTDIR=$staged cmake --install build/package --prefix /usr --strip >/dev/null
arch=$(dpkg --print-architecture)
# dpkg-shlibdeps wants a debian/control of a source package: a minimal one in a scratch tree.
mkdir -p "$work/src/debian"
printf 'Source: vxt7-flash\n\nPackage: vxt7-flash\nArchitecture: any\n' > "$work/src/debian/control"
shlib_depends() {
  local found
  found=$(cd "$work/src" && dpkg-shlibdeps -O "$@" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$found" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies of $*" >&2; exit 1; }
  echo "$found"
}
# doc_dir ROOT PACKAGE: copyright, changelog (and README) where Debian wants them.
doc_dir() {
  local doc=$1/usr/share/doc/$2
  install -d -m 0755 "$doc"
  install -m 0644 packaging/copyright "$doc/copyright"
  gzip -9n -c packaging/changelog > "$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
}
# build_deb ROOT NAME: md5sums, modes, dates, and the .deb in dist/.
build_deb() {
  (cd "$1" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$1/DEBIAN/md5sums"
  chmod 0644 "$1/DEBIAN/control" "$1/DEBIAN/md5sums"
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$1" "$dist/$2" >/dev/null
}

# --- dist/python3-vxt7_<version>_amd64.deb ----------------------------------------------
if [ $python_module = 1 ]; then
  pydeb=$work/python-deb
  install -d "$pydeb/usr/lib/python3/dist-packages" "$pydeb/DEBIAN"
  mv "$staged/usr/lib/python3/dist-packages/vxt7" "$pydeb/usr/lib/python3/dist-packages/"
  rmdir -p "$staged/usr/lib/python3/dist-packages" 2>/dev/null || true
  find "$pydeb" -name __pycache__ -prune -exec rm -rf {} +
  module=$(find "$pydeb/usr/lib/python3/dist-packages/vxt7" -name '_vxt7*.so')
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$module"
  chmod 0644 "$module" "$pydeb"/usr/lib/python3/dist-packages/vxt7/*
  doc_dir "$pydeb" python3-vxt7
  cat > "$pydeb/DEBIAN/control" <<CONTROL
Package: python3-vxt7
Source: vxt7-flash
Version: $version
Architecture: $arch
Maintainer: VXT7 Firmware Update Tool authors <vxt7-tools@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$pydeb" | cut -f1)
Depends: python3 (>= 3.11~), python3 (<< 3.12), $(shlib_depends "$module")
Recommends: libpq5 (>= 9.0~)
Section: python
Priority: optional
Description: Python module for updating VXT7 devices over their USB serial port
 The module vxt7 loads a firmware file (Intel HEX or raw binary) and updates
 VXT7 devices through their boot loader from Python: events while it runs,
 a record of each update, cancelling and Ctrl+C, and the list of serial
 ports with their USB identity. Its Recorder keeps each update's record in
 an SQLite file or a PostgreSQL database (libpq5, opened only for one)
 through the same spool as vxt7-flash; history and stats query them. It
 carries the update library itself and needs no other package of the
 project.
CONTROL
  build_deb "$pydeb" "python3-vxt7_${version}_${arch}.deb"
fi

# --- dist/vxt7-flash_<version>_amd64.deb ------------------------------------------------
deb=$work/deb
mv "$staged" "$deb"
doc_dir "$deb" vxt7-flash
gzip -9n -c README.md > "$deb/usr/share/doc/vxt7-flash/README.md.gz"
chmod 0644 "$deb/usr/share/doc/vxt7-flash/README.md.gz"
install -d -m 0755 "$deb/DEBIAN"
# A station as a service (packaging/systemd/): the folder of its files, the user made and the
# unit known on install, the stations stopped on removal.
install -d -m 0755 "$deb/etc/vxt7-flash"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/systemd/$script" "$deb/DEBIAN/$script"
done
# The dashboard's library (loaded for --serve and serve): a private one, read-only like any.
dashboard=$deb/usr/lib/vxt7-flash/vxt7-flash-dashboard.so
[ -f "$dashboard" ] || { echo "package.sh: the install has no $dashboard" >&2; exit 1; }
chmod 0644 "$dashboard"
depends=$(shlib_depends "$deb/usr/bin/vxt7-flash" "$dashboard")
# libpq is opened at run time, only for a PostgreSQL target (records/pq_library.cpp): without it
# everything else works, and such a target is refused with what to install.
installed_size=$(du -sk --exclude=DEBIAN "$deb" | cut -f1)
cat > "$deb/DEBIAN/control" <<CONTROL
Package: vxt7-flash
Version: $version
Architecture: $arch
Maintainer: VXT7 Firmware Update Tool authors <vxt7-tools@example.org>
Installed-Size: $installed_size
Depends: $depends
Recommends: libpq5 (>= 9.0~)
Section: electronics
Priority: optional
Description: firmware updater for VXT7 devices over their USB serial port
 vxt7-flash writes a firmware file (Intel HEX or raw binary) into the flash
 of VXT7 devices through their boot loader: it links, sends the image in
 16 KiB blocks, compares the device's CRC of the whole image with its own
 and only then resets the device. Several devices at once, a watch mode for
 production lines, JSON records, and "vxt7-flash doctor" to find what keeps
 a port from being used.
CONTROL
build_deb "$deb" "vxt7-flash_${version}_${arch}.deb"

# --- dist/vxt7-tools-<version>-win32.zip ------------------------------------------------
windows=build/package-windows
cmake -S . -B "$windows" --toolchain cmake/mingw-i686.cmake "${defines[@]}" >/dev/null
cmake --build "$windows" -j "$jobs" --target vxt7-update vxt7-flash
top=vxt7-tools-${version}-win32
zip_root=$work/zip/$top
install -d "$zip_root"
for exe in vxt7-update.exe vxt7-flash.exe; do
  i686-w64-mingw32-strip -o "$zip_root/$exe" "$windows/$exe"
done
# Windows users read these in Notepad: UTF-8, CR LF.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' packaging/README.windows.txt > "$zip_root/README.txt"
sed -e 's/$/\r/' LICENSE > "$zip_root/LICENSE.txt"
# SQLite (in vxt7-flash.exe) and libpq.dll, as tools/thirdparty.sh built them for this build.
eval "$(bash tools/thirdparty.sh | grep -E '^(SQLITE|LIBPQ)_DIR=')"
install -m 0644 "$LIBPQ_DIR/libpq.dll" "$zip_root/libpq.dll"
sed -e 's/$/\r/' "$LIBPQ_DIR/copyright" > "$zip_root/COPYRIGHT-PostgreSQL.txt"
{
  echo "Third-party software in this folder, built from Debian's own source packages"
  echo
  echo "SQLite, compiled into vxt7-flash.exe (the record spool and SQLite databases)"
  echo "  Debian source package: $(cat "$SQLITE_DIR/package") $(cat "$SQLITE_DIR/debian-version")"
  echo "  .dsc SHA-256: $(cat "$SQLITE_DIR/dsc-sha256")"
  echo "  Licence: public domain (SQLite's authors have dedicated it to the public domain)"
  echo
  echo "libpq.dll, PostgreSQL's client library, loaded by vxt7-flash.exe for a PostgreSQL target only"
  echo "  Debian source package: $(cat "$LIBPQ_DIR/package") $(cat "$LIBPQ_DIR/debian-version")"
  echo "  .dsc SHA-256: $(cat "$LIBPQ_DIR/dsc-sha256")"
  echo "  Built without TLS, GSSAPI, readline, zlib and ICU"
  echo "  Licence: the PostgreSQL Licence (BSD-like); its copyright file is COPYRIGHT-PostgreSQL.txt"
  echo
  echo "Header-only libraries compiled into vxt7-flash.exe: CLI11 (BSD-3-Clause) and nlohmann-json (MIT);"
  echo "the GCC and mingw-w64 run-time libraries are linked in under their run-time exceptions."
} | sed -e 's/$/\r/' > "$zip_root/THIRD-PARTY.txt"
find "$work/zip" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$work/zip" && find "$top" | LC_ALL=C sort | zip -X -q -@ "$dist/$top.zip")

# --- dist/SHA256SUMS --------------------------------------------------------------------
(cd "$dist" && sha256sum -- *.deb *.zip > SHA256SUMS)
echo "package.sh: made in $dist:"
ls -l "$dist"
