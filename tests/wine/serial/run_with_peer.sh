#!/usr/bin/env bash
# Runs a Windows test program under Wine with serial_peer at the far end of COM<n>.
# usage: run_with_peer.sh PEER COM_NUMBER PROGRAM [ARGS...]
# Needs the Wine prefix of tools/wine_env.sh (WINEPREFIX exported, server running).
set -euo pipefail
peer=$1
com=$2
shift 2
: "${WINEPREFIX:?run through tools/run_tests.sh (tools/wine_env.sh sets WINEPREFIX)}"
link=$WINEPREFIX/dosdevices/com$com

"$peer" "$link" &
peer_pid=$!
stop_peer() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
}
trap stop_peer EXIT

for _ in $(seq 100); do
  [ -L "$link" ] && break
  kill -0 "$peer_pid" 2>/dev/null || { echo "serial_peer ended early" >&2; exit 1; }
  sleep 0.05
done
[ -L "$link" ] || { echo "serial_peer did not publish $link" >&2; exit 1; }

status=0
wine "$@" || status=$?
exit "$status"
