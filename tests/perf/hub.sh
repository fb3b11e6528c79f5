#!/usr/bin/env bash
# The machine hub measured end to end, in one run, on a Release build without
# sanitizers (build/bench): vantrel-core drives the simulated Grbl behind a
# pseudo-terminal (a link in /dev, so run it as a user who may write there)
# and the simulator writes down the time every byte reaches it.
#   - a jog command ("jog:stop", the byte 0x85) from an app socket to its byte
#     on the pty: p50 and p99 over 5,000 commands, one at a time;
#   - "controller:state" events to 10 clients while the simulator streams
#     moves: events per second at each client and in all.
# Not run by CI; everything stays on loopback.
#
#   tests/perf/hub.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
if [ $# -eq 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j4 --target vantrel-core vantrel-simulator-pty >/dev/null
fi
[ -d "$root/tests/e2e/node_modules/socket.io-client" ] ||
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

work=$(mktemp -d)
port_name=/dev/ttyVantrelBench$$
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -f "$port_name"
  rm -rf "$work"
}
trap cleanup EXIT

"$build/server/vantrel-simulator-pty" --link "$port_name" --log "$work/wire.log" >"$work/sim.out" &
pids+=($!)
mkdir -p "$work/home"
HOME=$work/home "$build/core-program/vantrel-core" --no-discovery --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 \
  --pairing-at-boot 2>"$work/core.log" &
pids+=($!)
for _ in $(seq 200); do grep -q "listening at" "$work/core.log" 2>/dev/null && break; sleep 0.05; done
base=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$work/core.log" | head -1 | sed 's/listening at //')
token=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Bench","clientUUID":"uuid-bench"}' "$base/api/pair/request" | jq -r .token)

export PORT_NAME=$port_name WIRE_LOG=$work/wire.log
NODE_PATH="$root/tests/e2e/node_modules" node "$root/tests/perf/hub/bench.js" "$base" "$token"
