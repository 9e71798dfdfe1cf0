#!/usr/bin/env bash
# Makes sure the system packages for both builds and the Wine tests are present.
# As root it installs what is missing (Debian 12); otherwise it prints the command and fails.
set -euo pipefail

packages=(cmake make g++ libgtest-dev googletest g++-mingw-w64-i686 wine wine32:i386 xvfb x11-utils
          imagemagick python3 pkg-config libcli11-dev nlohmann-json3-dev libserialport-dev binutils srecord
          bsdutils libtomlplusplus-dev)
# The web dashboard (--serve): Boost.Beast and Asio, header-only; its browser tests: headless Chromium and Selenium.
packages+=(libboost-dev chromium chromium-driver python3-selenium)
packages+=( pybind11-dev python3-dev python3-pytest mypy )  # the Python module vxt7 (pybind11) and its tests, stub checks
packages+=( clang-14 libclang-rt-14-dev )  # the libFuzzer targets (fuzz/)
packages+=(libsqlite3-dev libpq-dev postgresql)  # records: the SQLite spool and target, libpq, the tests' own server
packages+=(tcl)  # vxt7-flash.exe's SQLite amalgamation from Debian's source package (tools/thirdparty.sh)
packages+=(systemd)  # systemd-analyze, systemctl --root and systemd-sysusers for the package's unit (no running systemd)
packages+=(help2man lintian zsh fish bash-completion zip unzip dpkg-dev man-db)  # tools/package.sh and its tests

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

install_command="dpkg --add-architecture i386 && apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:" >&2
  echo "  $install_command" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
bash -c "$install_command"
