#!/usr/bin/env bash
# Times whole updates of the default image against the simulated device, paced as a
# real line (921600 baud, 8E1 = 11 bits a byte, 20 ms to program a block), and compares
# them with the time the line and the flash need at the least.
# Usage: bench/run_bench.sh [runs]   (default 5; builds first via tools/run_demo.sh --build-only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-5}
bash tools/run_demo.sh --build-only >/dev/null

export VXT7_XVFB=1
source tools/wine_env.sh
wine_env_start
work=$(mktemp -d /tmp/vxt7-bench.XXXXXX)
trap 'wine_env_stop; rm -rf "$work"' EXIT

source tools/ui_session.sh

baud=921600 bits=11 program_ms=20 blocks=51
totals=() idles=() lower_bounds=()
for run in $(seq "$runs"); do
  device_start 5 "$work" --exit-after-reset
  driver_start
  idle_ms=$(ask "start	$(winpath "$ui_tool")	$(winpath "$work/tool.log")")
  ask 'select	\\.\com5' >/dev/null
  ask click >/dev/null
  done_answer=$(ask 'wait_status	600000	Programming Completed')
  total_ms=${done_answer##*	}
  ask close >/dev/null
  ask 'wait_exit	20000' >/dev/null
  driver_stop
  wait "$device_pid" 2>/dev/null || true
  log=$(tr -d '\r' <"$work/tool.log")
  probes=$(grep -c '^CONTACTING' <<<"$log" || true)
  # Bytes on the line both ways: link probes and their answers, the blocks and their
  # acknowledgements, the verify request and answer, the reset request and answer.
  line_bytes=$(( probes * 13 + 15 + blocks * (16395 + 11) + 13 + 15 + 5 + 5 ))
  lower_ms=$(( line_bytes * bits * 1000 / baud + blocks * program_ms ))
  totals+=("$total_ms") idles+=("$idle_ms") lower_bounds+=("$lower_ms")
  echo "run $run: update ${total_ms} ms (line and flash at least ${lower_ms} ms, $probes link probes); start to idle ${idle_ms} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
total=$(median "${totals[@]}") lower=$(median "${lower_bounds[@]}") idle=$(median "${idles[@]}")
awk -v t="$total" -v l="$lower" -v i="$idle" -v b="$blocks" -v n="$runs" 'BEGIN {
  printf "median over %d runs:\n", n
  printf "  whole update (button to \"Programming Completed\"): %d ms\n", t
  printf "  line time at 921600 baud 8E1 plus 20 ms flash per block: %d ms\n", l
  printf "  ratio: %.3f\n", t / l
  printf "  the tool'"'"'s own time per block beyond the device'"'"'s: %.1f ms\n", (t - l) / b
  printf "  start to \" - Idle - \" (window answering): %d ms\n", i
}'
