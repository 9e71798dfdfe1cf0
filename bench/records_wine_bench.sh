#!/usr/bin/env bash
# vxt7-flash.exe's records benchmark under Wine (bench/records_wine_bench.py), with the zip's
# stripped exe and libpq.dll and a running wineserver.
# Usage: bench/records_wine_bench.sh [runs] [records_wine_bench.py options]
#        (VXT7_ZIP: a package's zip to take them from; default: stripped from build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-3}
shift || true
cmake --build build/host -j8 --target vxt7-flash vxt7-sim vxt7_records >/dev/null
cmake --build build/windows -j8 --target vxt7-flash vxt7_records >/dev/null
exe_dir=$(mktemp -d /tmp/vxt7-wine-bench-exe.XXXXXX)
if [ -n "${VXT7_ZIP:-}" ]; then
  unzip -q -j "$VXT7_ZIP" '*/vxt7-flash.exe' '*/libpq.dll' -d "$exe_dir"
else
  i686-w64-mingw32-strip -o "$exe_dir/vxt7-flash.exe" build/windows/vxt7-flash.exe
  cp build/windows/libpq.dll "$exe_dir/"
fi
source tools/wine_env.sh
wine_env_start
/usr/bin/python3 bench/records_wine_bench.py "$runs" --exe "$exe_dir" "$@"
rm -rf "$exe_dir"
