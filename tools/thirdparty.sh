#!/usr/bin/env bash
# SQLite and libpq for vxt7-flash.exe, built from Debian's own source packages (sqlite3 and
# postgresql-15): the SQLite amalgamation compiled for i686 Windows (linked into the exe) and
# libpq as libpq.dll (shipped beside it, loaded only for a PostgreSQL target).
#
# The sources come through an apt configuration of this script's own (deb-src lines on the
# host of the system's `deb` lines; its own lists and cache): /etc/apt is left as it is. No
# version is pinned: whatever Debian has now is fetched, each file is checked against the
# SHA-256 that apt gives for it, and dpkg-source applies Debian's patches.
#
# Everything is kept in a cache outside the build trees, one folder per source package keyed
# by its .dsc's SHA-256, so a build that finds it there does not build it again:
#   $VXT7_THIRDPARTY_CACHE, else $XDG_CACHE_HOME/vxt7-thirdparty, else ~/.cache/vxt7-thirdparty.
# A fresh clone fills it on its first Windows build; without the network the newest folder
# already there is used.
#
# Prints, for cmake: SQLITE_DIR=<folder> and LIBPQ_DIR=<folder> (see the end for what each holds).
set -euo pipefail

cache=${VXT7_THIRDPARTY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vxt7-thirdparty}
jobs=${VXT7_THIRDPARTY_JOBS:-8}
host_cc=${VXT7_THIRDPARTY_CC:-i686-w64-mingw32-gcc-win32}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9  # one build at a time fills the cache

say() { echo "thirdparty: $*" >&2; }

# The mirrors of the system's own `deb` lines (one-line and deb822 forms).
mirrors() {
  {
    cat /etc/apt/sources.list 2>/dev/null || true
    cat /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { deb = 0; uris = ""
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
             if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); uris = $i }
             if ($i ~ /^Enabled:[ \t]*no/) deb = 0 }
           if (deb) { n = split(uris, u, /[ \t]+/); for (j = 1; j <= n; j++) print u[j] } }' "$file"
  done
}

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
debian_host=
for uri in $(mirrors); do
  case $uri in
    */debian-security|*/debian-security/) ;;
    */debian|*/debian/) debian_host=${uri%/}; debian_host=${debian_host%/debian}; break ;;
  esac
done
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ -n "$debian_host" ]; then
  {
    echo "deb-src [signed-by=$keyring] $debian_host/debian bookworm main"
    echo "deb-src [signed-by=$keyring] $debian_host/debian bookworm-updates main"
    echo "deb-src [signed-by=$keyring] $debian_host/debian-security bookworm-security main"
  } >"$apt_dir/sources.list"
fi
apt_options=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
             -o Dir::State::Status=/dev/null -o Debug::NoLocking=true)
[ "$(id -u)" -eq 0 ] && apt_options+=(-o APT::Sandbox::User=root)

# The newest cached build of a package, for when apt cannot tell what Debian has now.
newest_cached() {
  ls -td "$cache/$1"-*/ 2>/dev/null | while read -r dir; do
    [ -f "$dir/done" ] && { echo "${dir%/}"; break; }
  done
}

online=no
if [ -n "$debian_host" ] && apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
  online=yes
else
  say "cannot read Debian's source lists (see $apt_dir/update.log): using what the cache has"
fi

# The versions of package $1 that Debian's lists have, newest first.
versions() {
  apt-cache "${apt_options[@]}" showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -urV
}

# The .dsc's SHA-256 of version $2 of package $1: the cache key.
dsc_key() {
  apt-get "${apt_options[@]}" -qq source --print-uris "$1=$2" | awk '$2 ~ /\.dsc$/ { sub(/^SHA256:/, "", $4); print $4 }'
}

# Fetches version $2 of package $1 into $3 (each file checked against apt's SHA-256) and
# unpacks it with Debian's patches into $3/tree. False when a file cannot be fetched.
fetch_source() {
  local package=$1 version=$2 into=$3 uris url name size hash
  uris=$(apt-get "${apt_options[@]}" -qq source --print-uris "$package=$version" | grep "^'")
  mkdir -p "$into"
  (cd "$into" && apt-get "${apt_options[@]}" -qq source --download-only "$package=$version" \
     >"$into/download.log" 2>&1) || return 1
  while read -r url name size hash; do
    hash=${hash#SHA256:}
    if ! echo "$hash  $into/$name" | sha256sum -c --status; then
      say "$name does not have the SHA-256 apt gives ($hash): stopping"
      exit 1
    fi
    case $name in *.dsc) dsc_file=$into/$name ;; esac
  done <<<"$uris"
  rm -rf "$into/tree"
  # Each file's SHA-256 is checked above against apt's signed lists.
  dpkg-source --no-check -x "$dsc_file" "$into/tree" >"$into/dpkg-source.log"
}

build_sqlite() {
  local out=$1 work=$1/work
  local tree=$work/tree build=$work/native
  mkdir -p "$build"
  # The amalgamation is generated by the native build's tools (tclsh among them).
  (cd "$build" && "$tree/configure" --disable-tcl >configure.log 2>&1 && make -j"$jobs" sqlite3.c >make.log 2>&1)
  cp "$build/sqlite3.c" "$build/sqlite3.h" "$out/"
  # The same choices as Debian's library where they matter to us; no extension loading.
  "$host_cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=0 \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=2 \
    -c "$out/sqlite3.c" -o "$out/sqlite3-i686-w64-mingw32.o"
  cp "$tree/debian/copyright" "$out/copyright"
  dpkg-parsechangelog -l "$tree/debian/changelog" -S Version >"$out/debian-version"
}

build_libpq() {
  local out=$1 work=$1/work
  local tree=$work/tree
  (cd "$tree" && CC="$host_cc" ./configure --host=i686-w64-mingw32 --without-readline --without-zlib \
     --without-icu --without-openssl >"$work/configure.log" 2>&1)
  make -C "$tree/src/interfaces/libpq" -j"$jobs" >"$work/make.log" 2>&1
  cp "$tree/src/interfaces/libpq/libpq.dll" "$out/"
  i686-w64-mingw32-strip "$out/libpq.dll"
  # The headers of this configured tree (the host's have another PG_INT64_TYPE).
  mkdir -p "$out/include"
  cp "$tree/src/interfaces/libpq/libpq-fe.h" "$tree/src/include/postgres_ext.h" \
     "$tree/src/include/pg_config_ext.h" "$out/include/"
  cp "$tree/debian/copyright" "$out/copyright"
  dpkg-parsechangelog -l "$tree/debian/changelog" -S Version >"$out/debian-version"
}

# Package $1 through builder $2: the cached folder of the newest version Debian's lists have,
# built when its .dsc has none. A version whose files the mirror cannot give (a security
# update not there yet) gives way to the next one, with a word.
ensure() {
  local package=$1 builder=$2 key dir version
  if [ "$online" = yes ]; then
    for version in $(versions "$package"); do
      key=$(dsc_key "$package" "$version")
      dir=$cache/$package-$key
      if [ -f "$dir/done" ]; then
        echo "$dir"
        return
      fi
      say "building $package $version ($key) into $dir"
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! fetch_source "$package" "$version" "$dir/work"; then
        say "cannot fetch $package $version: $(grep -m1 '^E:' "$dir/work/download.log" || echo '?'); trying the next version"
        rm -rf "$dir"
        continue
      fi
      "$builder" "$dir"
      echo "$package" >"$dir/package"
      echo "$key" >"$dir/dsc-sha256"
      rm -rf "$dir/work/tree" "$dir/work/native"  # the sources (.dsc and tarballs) stay in work/
      touch "$dir/done"
      echo "$dir"
      return
    done
    say "no version of $package could be fetched"
    exit 1
  fi
  dir=$(newest_cached "$package")
  [ -n "$dir" ] || { say "no cached $package and no Debian source lists: connect once"; exit 1; }
  echo "$dir"
}

# SQLITE_DIR: sqlite3.c, sqlite3.h, sqlite3-i686-w64-mingw32.o, copyright, debian-version, dsc-sha256.
# LIBPQ_DIR: libpq.dll, include/ (libpq-fe.h and the two headers it includes), copyright,
# debian-version, dsc-sha256.
echo "SQLITE_DIR=$(ensure sqlite3 build_sqlite)"
echo "LIBPQ_DIR=$(ensure postgresql-15 build_libpq)"
