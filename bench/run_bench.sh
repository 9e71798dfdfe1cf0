#!/usr/bin/env bash
# Times whole updates of the default image against the simulated device, paced as a
# real line (921600 baud, 8E1 = 11 bits a byte, 20 ms to program a block), and compares
# them with the time the line and the flash need at the least. First the window tool
# under Wine, then vxt7-flash.exe under Wine, then vxt7-flash natively
# (bench/flash_bench.py), then all three side by side.
# Usage: bench/run_bench.sh [runs]   (default 5; builds first via tools/run_demo.sh --build-only)
#        bench/run_bench.sh --flash-only [runs]   (vxt7-flash alone, no Wine; builds its two
#        targets in $VXT7_BENCH_BUILD, default build/host)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" = --flash-only ]; then
  runs=${2:-5}
  build=${VXT7_BENCH_BUILD:-build/host}
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vxt7-flash vxt7-sim >/dev/null
  python3 bench/flash_bench.py "$runs" --build "$build"
  # The web dashboard's cost to the updates and its own speed (needs Chromium and Selenium).
  exec /usr/bin/python3 bench/dashboard_bench.py --build "$build" --runs "$runs"
fi

runs=${1:-5}
bash tools/run_demo.sh --build-only >/dev/null
firmware=$(sed -n 's/^VXT7_FIRMWARE_FILE:INTERNAL=//p' build/windows/CMakeCache.txt)

export VXT7_XVFB=1
source tools/wine_env.sh
wine_env_start
work=$(mktemp -d /tmp/vxt7-bench.XXXXXX)
trap 'wine_env_stop; rm -rf "$work"' EXIT

source tools/ui_session.sh

# Peak resident size (VmHWM, kB) of the window tool's process in this prefix; nothing
# unless exactly one such process is found.
window_peak_kib() {
  local p first found=()
  for p in /proc/[0-9]*; do
    first=
    IFS= read -r -d '' first <"$p/cmdline" 2>/dev/null || true
    case "${first,,}" in *vxt7-update.exe) ;; *) continue ;; esac
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null || continue
    found+=("$p")
  done
  [ "${#found[@]}" = 1 ] || return 0
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "${found[0]}/status" 2>/dev/null || true
}

baud=921600 bits=11 program_ms=20 blocks=51
totals=() idles=() lower_bounds=() span_ratios=() spans=() peaks=()
for run in $(seq "$runs"); do
  device_start 5 "$work" --exit-after-reset
  driver_start
  idle_ms=$(ask "start	$(winpath "$ui_tool")	$(winpath "$work/tool.log")")
  ask 'select	\\.\com5' >/dev/null
  ask click >/dev/null
  done_answer=$(ask 'wait_status	600000	Programming Completed')
  total_ms=${done_answer##*	}
  peak_kib=$(window_peak_kib)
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
  # The device's own stamps, first link answer to reset answer, as flash_bench.py takes them.
  read -r span_ms span_bound_ms span_ratio span_beyond span_block_requests span_blocks \
    < <(python3 bench/flash_bench.py --span-of "$work/device.log" --firmware "$firmware")
  spans+=("$span_ms") span_ratios+=("$span_ratio") peaks+=("${peak_kib:-n/a}")
  echo "run $run: device's span from link answer to reset answer ${span_ms} ms (bound ${span_bound_ms} ms," \
       "$span_block_requests block requests for $span_blocks blocks): ratio $span_ratio; peak memory ${peak_kib:-n/a} KiB"
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
# fmedian FORMAT VALUES...: the median of decimal values, printed with FORMAT.
fmedian() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$format" '{v[NR]=$1} END {printf f "\n", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
total=$(median "${totals[@]}") lower=$(median "${lower_bounds[@]}") idle=$(median "${idles[@]}")
awk -v t="$total" -v l="$lower" -v i="$idle" -v b="$blocks" -v n="$runs" 'BEGIN {
  printf "median over %d runs:\n", n
  printf "  whole update (button to \"Programming Completed\"): %d ms\n", t
  printf "  line time at 921600 baud 8E1 plus 20 ms flash per block: %d ms\n", l
  printf "  ratio: %.3f\n", t / l
  printf "  the tool'"'"'s own time per block beyond the device'"'"'s: %.1f ms\n", (t - l) / b
  printf "  start to \" - Idle - \" (window answering): %d ms\n", i
}'
window_ratio=$(fmedian %.4f "${span_ratios[@]}")
window_span=$(fmedian %.1f "${spans[@]}")
window_peak=n/a
case " ${peaks[*]} " in *" n/a "*) ;; *) window_peak=$(median "${peaks[@]}") ;; esac
echo "  device's span, link answer to reset answer: ${window_span} ms; ratio to line and flash: $window_ratio"
echo "  peak memory (VmHWM of vxt7-update.exe before the window closes): $window_peak KiB"

echo "---- vxt7-flash.exe under Wine ----"
exe_ratios=()
for run in $(seq "$runs"); do
  device_start 7 "$work" --exit-after-reset
  exe_status=0
  wine build/windows/vxt7-flash.exe --port COM7 --quiet "$(winpath "$firmware")" </dev/null 2>/dev/null || exe_status=$?
  wait "$device_pid" 2>/dev/null || true
  read -r span_ms span_bound_ms span_ratio span_beyond span_block_requests span_blocks \
    < <(python3 bench/flash_bench.py --span-of "$work/device.log" --firmware "$firmware")
  exe_ratios+=("$span_ratio")
  echo "run $run: exit $exe_status; device's span from link answer to reset answer ${span_ms} ms" \
       "(bound ${span_bound_ms} ms, $span_block_requests block requests): ratio $span_ratio"
done
exe_ratio=$(fmedian %.4f "${exe_ratios[@]}")

echo "---- vxt7-flash ----"
flash_status=0
python3 bench/flash_bench.py "$runs" --build build/host --summary "$work/flash_summary" || flash_status=$?
declare -A flash=([ratio]=n/a [rss_kib]=n/a [limit_kib]=n/a)
if [ -f "$work/flash_summary" ]; then
  while read -r key value; do flash[$key]=$value; done <"$work/flash_summary"
fi

/usr/bin/python3 bench/python_bench.py "$runs" --build build/host || flash_status=$?  # the Python module beside vxt7-flash
echo "---- side by side (medians over $runs runs) ----"
printf '%-44s %-16s %-22s %-16s\n' figure 'window tool' 'vxt7-flash.exe (Wine)' vxt7-flash
printf '%-44s %-16s %-22s %-16s\n' 'link answer to reset answer / line+flash' "$window_ratio" "$exe_ratio" \
       "${flash[ratio]}"
printf '%-44s %-16s %-22s %-16s\n' 'peak memory (KiB)' "$window_peak" - \
       "${flash[rss_kib]} (limit ${flash[limit_kib]})"
bash bench/records_bench.sh "$runs" || flash_status=1  # the records: --db, delivery, queries
# The web dashboard's cost to the updates and its own speed (needs Chromium and Selenium).
echo "---- vxt7-flash --serve ----"
/usr/bin/python3 bench/dashboard_bench.py --build build/host --runs "$runs" || flash_status=$?
exit "$flash_status"
