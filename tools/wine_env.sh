# Sourced by the scripts that run Windows programs: a throw-away Wine prefix, a
# persistent wine server for its lifetime, and an X display (Xvfb unless one is given).
# Call wine_env_start; wine_env_stop runs on exit.

# Boots the prefix $WINEPREFIX and keeps its server running until `wineserver -k`.
wine_prefix_start() {
  # The first wine process starts the server and services, which inherit its streams:
  # keep them away from ours, and keep the server up so no later process starts another.
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
  # Wine reaches the machine's own serial ports as COM1 upward (COMn is /dev/ttyS<n-1>
  # even without a dosdevices entry). The tests want only the ports they make, so each
  # of those numbers is pointed at a directory, which no program can open as a port.
  local tty number
  rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
  for tty in /dev/ttyS[0-9]*; do
    [ -e "$tty" ] || continue
    number=$(( ${tty#/dev/ttyS} + 1 ))
    ln -sfn "$WINEPREFIX/drive_c" "$WINEPREFIX/dosdevices/com$number"
  done
}

wine_env_start() {
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono/Gecko install prompts
  WINEPREFIX=$(mktemp -d /tmp/vxt7-wine.XXXXXX)
  export WINEPREFIX
  trap wine_env_stop EXIT
  if [ -z "${DISPLAY:-}" ] || [ "${VXT7_XVFB:-}" = 1 ]; then
    local display=":$((100 + RANDOM % 800))"
    Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    VXT7_XVFB_PID=$!
    export DISPLAY=$display
    for _ in $(seq 50); do
      xdpyinfo -display "$display" >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  wine_prefix_start
}

wine_env_stop() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  if [ -n "${VXT7_XVFB_PID:-}" ]; then
    kill "$VXT7_XVFB_PID" 2>/dev/null || true
  fi
}
