# Sourced by the scripts that run an update by hand (tools/run_demo.sh,
# bench/run_bench.sh), after wine_env_start: the simulated device on a COM port of
# the prefix, and the UI driver (tests/wine/e2e/ui_driver.exe) that works the window.

ui_session_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ui_tool=$ui_session_root/build/windows/vxt7-update.exe
ui_driver=$ui_session_root/build/windows/tests/wine/e2e/ui_driver.exe
ui_sim=$ui_session_root/build/host/tools/simulator/vxt7-sim

# device_start PORT DIR [vxt7-sim options]: the device as COM<PORT>, its log and flash
# in DIR; returns once its line is there. Sets device_pid.
device_start() {
  local port=$1 dir=$2
  shift 2
  "$ui_sim" --link "$WINEPREFIX/dosdevices/com$port" --log "$dir/device.log" --flash-out "$dir/flash.bin" \
            "$@" >"$dir/device.out" &
  device_pid=$!
  for _ in $(seq 100); do grep -q listening "$dir/device.out" 2>/dev/null && break; sleep 0.05; done
}

driver_start() {
  coproc DRIVER { wine "$ui_driver" 2>/dev/null; }
}

driver_stop() {
  exec {DRIVER[1]}>&-
}

# ask COMMAND: one command to the UI driver (fields separated by tabs); prints the
# fields of its answer after "ok", or its complaint after "error" and fails.
ask() {
  printf '%s\n' "$1" >&"${DRIVER[1]}"
  local answer
  IFS= read -r answer <&"${DRIVER[0]}"
  case "$answer" in ok*) printf '%s\n' "${answer#ok	}" ;; *) printf '%s\n' "${answer#error	}"; return 1 ;; esac
}

# The Windows path of a Unix path: Z: is the root in every Wine prefix.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
