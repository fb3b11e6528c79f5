#!/usr/bin/env bash
# The resident memory that one idle, authenticated socket.io socket costs the
# real `vantrel-core run` (TLS, WebSocket, a paired token), side by side with
# the npm socket.io 4.8 server over TLS in the same run. Each round starts
# both servers afresh (memory given back to the allocator is seldom given
# back to the system, so a second batch of sockets in the same process would
# cost next to nothing), joins one socket, then IDLE_CLIENTS (default 1,500)
# more, and divides the growth of the resident set by their number. The
# figures are the medians of ROUNDS rounds (default 3). Goal: at most 32 KiB.
#
# With HEAP=1 one more round runs the real server under heaptrack, stops it
# while the sockets are open and idle, and prints where their heap lives (the
# allocations still alive, by call site), for finding what is left to cut.
#
# Servers run on SERVER_CPUS (default 6-7), the client on CLIENT_CPU (5). Not
# run by CI. Installs its npm peers into tests/perf/socketio/node_modules.
#
#   tests/perf/socketio_idle.sh [path/to/vantrel-core]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/perf/socketio
core=${1:-}
if [ -z "$core" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=OFF -DVANTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$root/build/bench" -j2 --target vantrel-core >/dev/null
  core=$root/build/bench/core-program/vantrel-core
fi
[ -d "$here/node_modules" ] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
server_cpus=${SERVER_CPUS:-6-7}
client_cpu=${CLIENT_CPU:-5}
rounds=${ROUNDS:-3}
idle=${IDLE_CLIENTS:-1500}

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# The client holds a socket per connection, and so does each server.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null

measure() { taskset -c "$client_cpu" node "$here/measure.js" "$@"; }
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_core [WRAPPER...]: the real server with a home folder of its own and
# one device paired; sets $core_url, $token and $core_pid (the server's own
# process, also under a wrapper).
start_core() {
  local home=$scratch/home.$RANDOM
  mkdir -p "$home"
  : >"$scratch/core.log"
  HOME=$home taskset -c "$server_cpus" "$@" "$core" run --no-discovery --update-url http://127.0.0.1:9 \
    --host 127.0.0.1 -p 0 --pairing-at-boot --simulated-machine 2>"$scratch/core.log" &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 600); do grep -q 'listening at' "$scratch/core.log" && break; sleep 0.05; done
  core_url=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$scratch/core.log" | head -1 | sed 's/listening at //')
  [ -n "$core_url" ] || { cat "$scratch/core.log" >&2; echo "the real server did not start" >&2; exit 1; }
  token=$(curl -sk -X POST -H 'Content-Type: application/json' \
    --data '{"deviceName":"Bench","clientUUID":"uuid-bench"}' "$core_url/api/pair/request" | jq -r .token)
  [ -n "$token" ] && [ "$token" != null ] || { echo "pairing with the real server failed" >&2; exit 1; }
}

start_npm() {
  taskset -c "$server_cpus" node "$here/peers.js" npm "$scratch/key.pem" "$scratch/cert.pem" >"$scratch/npm.port" &
  npm_pid=$!
  pids+=("$npm_pid")
  for _ in $(seq 200); do [ -s "$scratch/npm.port" ] && break; sleep 0.05; done
  npm_url=https://127.0.0.1:$(head -1 "$scratch/npm.port")
}

for r in $(seq "$rounds"); do
  start_core
  measure idle "$core_url" "$token" "$idle" "$core_pid" >>"$scratch/row.core"
  stop "$core_pid"
  start_npm
  measure idle "$npm_url" bench "$idle" "$npm_pid" >>"$scratch/row.npm"
  stop "$npm_pid"
done

[ "$rounds" -gt 0 ] && python3 - "$scratch" "$idle" <<'PY'
import os, statistics, sys
d, n = sys.argv[1], sys.argv[2]
rows = {k: [float(l) for l in open(os.path.join(d, "row." + k)) if l.strip()] for k in ("core", "npm")}
core, npm = (statistics.median(rows[k]) for k in ("core", "npm"))
print(f"resident memory per idle socket over TLS, {n} sockets, median of {len(rows['core'])} rounds:")
print(f"  vantrel-core (authenticated)  {core:6.1f} KiB   rounds: {' '.join(f'{x:.1f}' for x in rows['core'])}")
print(f"  npm socket.io 4.8             {npm:6.1f} KiB   rounds: {' '.join(f'{x:.1f}' for x in rows['npm'])}")
print(f"  ratio {core / npm:.2f}; goal at most 32 KiB: {'met' if core <= 32 else 'not met'}")
PY

if [ "${HEAP:-0}" = 1 ]; then
  command -v heaptrack >/dev/null || { echo "HEAP=1 needs heaptrack" >&2; exit 1; }
  # heaptrack starts the server itself: the process measured is its child.
  start_core heaptrack -o "$scratch/heap"
  sleep 1
  real_pid=$(pgrep -P "$core_pid" -x vantrel-core || true)
  [ -n "$real_pid" ] || real_pid=$core_pid
  measure idle "$core_url" "$token" "$idle" "$real_pid" >"$scratch/heap.idle" &
  client_pid=$!
  for _ in $(seq 1200); do [ -s "$scratch/heap.idle" ] && break; sleep 0.05; done
  # Killed while every socket is open and idle: what it still held is what
  # the idle sockets cost. (The peak would be the moment they all close, each
  # reading its last record.)
  kill -KILL "$real_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  wait "$core_pid" 2>/dev/null || true
  # Each call site with the first frames of its stack (FRAMES, default 12).
  heaptrack_print --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 \
    --peak-limit "${PEAKS:-12}" --sub-peak-limit 6 "$scratch"/heap.*zst 2>/dev/null |
    awk -v frames="${FRAMES:-12}" '/MEMORY LEAKS/ { on = 1 } !on { next }
      /leaked/ { print; left = frames; next }
      /^ *in / || /^ *at / { next }
      left > 0 && /^    / { print; left--; next }
      /^$/ { print }'
  if [ -n "${HEAP_KEEP:-}" ]; then cp "$scratch"/heap.*zst "$HEAP_KEEP"; fi
fi
