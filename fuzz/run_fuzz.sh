#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 in build/fuzz, makes their seed corpora (the
# engine's frame builders and the simulated device's answers; firmware from the project's
# image builder, objcopy and srec_cat), adds the kept regression inputs that fit the target's
# length limit (the longer ones are replayed by the unit tests, tests/host/fuzz_replay), and
# runs every target side by side for SECONDS each (default 30), printing each one's runs. A
# finding is left in build/fuzz/findings/<target>/ and named; the run then fails.
# Usage: fuzz/run_fuzz.sh [SECONDS]      (a longer run: fuzz/run_fuzz.sh 1800)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-30}
build=build/fuzz
targets=(firmware reply_reader engine_replies sim_requests record_writer)
# Each target's longest input: the fuzzer makes inputs up to it, and every run costs in
# proportion. Enough for several whole replies or requests in chunks (the seeds use short
# blocks), and for an Intel HEX file with extended addresses and a few dozen lines.
declare -A max_len=([firmware]=4096 [reply_reader]=512 [engine_replies]=1024 [sim_requests]=2048 [record_writer]=2048)

CXX=clang++-14 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

seeds=$build/seeds
rm -rf "$seeds"
for target in "${targets[@]}"; do mkdir -p "$seeds/$target" "$build/corpus/$target" "$build/findings/$target"; done
"$build/make_seeds" "$seeds"
/usr/bin/python3 tools/make_demo_firmware.py "$seeds/demo.bin" 1000 >/dev/null
mv "$seeds/demo.bin" "$seeds/firmware/small.bin"
printf ':\001\002\377' > "$seeds/firmware/colon.bin"
objcopy -I binary -O ihex --change-addresses 0x08008000 "$seeds/firmware/small.bin" "$seeds/firmware/small.hex"
srec_cat "$seeds/firmware/small.bin" -binary -offset 0x08008000 -o "$seeds/firmware/srec.hex" -intel
srec_cat "$seeds/firmware/small.bin" -binary -offset 0x08008000 -o "$seeds/firmware/srec32.hex" -intel -address-length=4

pids=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  limit=${max_len[$target]:-4096}
  # Longer inputs would only be cut short (an earlier run may have copied some in).
  find "$corpus" -type f -size +"$limit"c -delete
  find "$seeds/$target" fuzz/regressions/"$target" -type f -size -"$((limit + 1))"c -exec cp -n -t "$corpus" {} +
  "$build/fuzz_$target" "$corpus" -max_total_time="$seconds" -max_len="$limit" -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$target/" >"$build/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$')
    echo "fuzz $target: ${runs:-?} runs in $seconds s (inputs up to ${max_len[$target]:-4096} bytes), no finding"
  else
    failed=1
    echo "fuzz $target: FINDING (log $build/$target.log):" >&2
    ls "$build/findings/$target" >&2
    tail -30 "$build/$target.log" >&2
  fi
done
exit $failed
