#!/usr/bin/env bash
# The main job: builds the tool, then runs one complete update of the default image
# against the simulated device under Wine. With a display, the window is shown and the
# operator presses "Update Firmware"; without one (or with VXT7_XVFB=1) it runs under
# Xvfb and the button is pressed for the operator. Prints the tool's log and final
# status, saves a screenshot, and fails unless the device holds the image afterwards.
# Then the same update with the command line, vxt7-flash, natively against a second
# simulated device: its output, its record, and the same check of the flash.
#   tools/run_demo.sh [--build-only]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B build/host >/dev/null
cmake --build build/host -j "$jobs"
cmake -S . -B build/windows --toolchain cmake/mingw-i686.cmake -DVXT7_HOST_BUILD="$root/build/host" >/dev/null
cmake --build build/windows -j "$jobs"
[ "${1:-}" = --build-only ] && exit 0

firmware=$(sed -n 's/^VXT7_FIRMWARE_FILE:INTERNAL=//p' build/windows/CMakeCache.txt)
out=$root/build/demo
rm -rf "$out" && mkdir -p "$out"

operator_present=0
if [ -n "${DISPLAY:-}" ] && [ "${VXT7_XVFB:-}" != 1 ]; then operator_present=1; fi
source tools/wine_env.sh
wine_env_start
if [ "$operator_present" = 0 ]; then
  # No window manager under Xvfb: let Wine draw the title bar itself.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
fi

source tools/ui_session.sh
# The device stays off until the link requests start, as after the operator's power cycle.
port=5
device_start "$port" "$out" --power-on-delay 1500 --delay-from-first-byte --exit-after-reset
driver_start

ask "start	$(winpath "$ui_tool")	$(winpath "$out/tool.log")" >/dev/null
ask "select	\\\\.\\com$port" >/dev/null
if [ "$operator_present" = 1 ]; then
  echo "Press \"Update Firmware\" in the tool's window (\\\\.\\com$port is the simulated device)."
else
  ask click >/dev/null
fi
completed=1
final=$(ask 'wait_status	600000	Programming Completed') || completed=0
final=${final%%	*}
window_id=$(xwininfo -name 'VXT7 Firmware Update Tool' 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')
import -window "${window_id:-root}" "$out/screenshot.png" 2>/dev/null || import -window root "$out/screenshot.png"
ask close >/dev/null || true
ask 'wait_exit	20000' >/dev/null || true
driver_stop
wait "$device_pid" 2>/dev/null || true

echo "---- the tool's log (standard output) ----"
tr -d '\r' <"$out/tool.log"
echo "---- final status: $final"
echo "screenshot: $out/screenshot.png"

# What the device holds must be the image, extended with zeros to whole 16 KiB blocks.
size=$(stat -c %s "$firmware")
extended=$(( (size + 16383) / 16384 * 16384 ))
cp "$firmware" "$out/expected.bin" && truncate -s "$extended" "$out/expected.bin"
if [ "$completed" = 1 ] && [ -f "$out/flash.bin" ] && cmp -s -n "$extended" "$out/expected.bin" "$out/flash.bin"; then
  echo "The device's flash holds the image ($extended bytes from 0x08008000)."
else
  echo "The update did not complete: the device does not hold the image." >&2
  exit 1
fi

echo
echo "---- the same update with the command line (vxt7-flash) ----"
cli=$out/cli
mkdir -p "$cli"
"$ui_sim" --link "$cli/ttyVXT7" --power-on-delay 1500 --delay-from-first-byte --exit-after-reset \
          --log "$cli/device.log" --flash-out "$cli/flash.bin" >"$cli/device.out" &
cli_device=$!
for _ in $(seq 100); do grep -q listening "$cli/device.out" 2>/dev/null && break; sleep 0.05; done
echo "\$ vxt7-flash --port $cli/ttyVXT7 --json $cli/record.json --log $cli/tool.log $firmware"
cli_status=0
build/host/cli/vxt7-flash --port "$cli/ttyVXT7" --json "$cli/record.json" --log "$cli/tool.log" "$firmware" \
  || cli_status=$?
wait "$cli_device" 2>/dev/null || true
echo "---- exit code $cli_status; its record ($cli/record.json):"
cat "$cli/record.json"
if [ "$cli_status" = 0 ] && cmp -s -n "$extended" "$out/expected.bin" "$cli/flash.bin"; then
  echo "The second device's flash holds the image too."
else
  echo "The command-line update did not complete: the device does not hold the image." >&2
  exit 1
fi
