#!/usr/bin/env bash
# The records' benchmark (bench/records_bench.py): what --db adds to an update, records per
# second from many processes, and history / stats over a million rows, on SQLite and PostgreSQL.
# Usage: bench/records_bench.sh [runs] [records_bench.py options]   (builds in $VXT7_BENCH_BUILD,
#        default build/host)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-3}
shift || true
build=${VXT7_BENCH_BUILD:-build/host}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vxt7-flash vxt7-sim vxt7_records >/dev/null
exec /usr/bin/python3 bench/records_bench.py "$runs" --build "$build" "$@"
