#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 in build/fuzz, makes their seed corpora (the
# engine's frame builders and the simulated device's answers; firmware from the project's
# image builder, objcopy and srec_cat), adds the kept regression inputs, and runs every
# target side by side for SECONDS each (default 30). A finding is left in
# build/fuzz/findings/<target>/ and named; the run then fails.
# Usage: fuzz/run_fuzz.sh [SECONDS]      (a longer run: fuzz/run_fuzz.sh 1800)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-30}
build=build/fuzz
targets=(firmware reply_reader engine_replies sim_requests record_writer)

CXX=clang++-14 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

seeds=$build/seeds
rm -rf "$seeds"
for target in "${targets[@]}"; do mkdir -p "$seeds/$target" "$build/corpus/$target" "$build/findings/$target"; done
"$build/make_seeds" "$seeds"
/usr/bin/python3 tools/make_demo_firmware.py "$seeds/demo.bin" 3000 >/dev/null
mv "$seeds/demo.bin" "$seeds/firmware/small.bin"
printf ':\001\002\377' > "$seeds/firmware/colon.bin"
objcopy -I binary -O ihex --change-addresses 0x08008000 "$seeds/firmware/small.bin" "$seeds/firmware/small.hex"
srec_cat "$seeds/firmware/small.bin" -binary -offset 0x08008000 -o "$seeds/firmware/srec.hex" -intel
srec_cat "$seeds/firmware/small.bin" -binary -offset 0x08008000 -o "$seeds/firmware/srec32.hex" -intel -address-length=4

pids=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  cp -n "$seeds/$target"/* "$corpus"/ 2>/dev/null || true
  cp -n fuzz/regressions/"$target"/* "$corpus"/ 2>/dev/null || true
  "$build/fuzz_$target" "$corpus" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$target/" >"$build/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$') runs, no finding"
  else
    failed=1
    echo "fuzz $target: FINDING (log $build/$target.log):" >&2
    ls "$build/findings/$target" >&2
    tail -30 "$build/$target.log" >&2
  fi
done
exit $failed
