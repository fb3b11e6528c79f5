#!/usr/bin/env bash
# The socket.io server measured against its peers, in one run, over WebSocket
# with socket.io-client 4.8 on loopback:
#   - acknowledged round trip of one small event, 20,000 in a row: p50 and p99
#     of this server, of the npm socket.io 4.8 server with the same handler, and
#     of a bare ws echo of the same bytes; goals: p50 no slower than the bare
#     echo, p99 at most 0.7 of the npm server's;
#   - fan-out of one "controller:state" to 10 clients at 50 Hz: emit-to-client
#     p99, goal below 5 ms.
# Not run by CI. Installs its npm peers into tests/perf/socketio/node_modules.
#
#   tests/perf/socketio.sh [path/to/vantrel-socketio-bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/perf/socketio
bench=${1:-}
if [ -z "$bench" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=OFF -DVANTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$root/build/bench" -j4 --target vantrel-socketio-bench >/dev/null
  bench=$root/build/bench/server/vantrel-socketio-bench
fi
[ -d "$here/node_modules" ] || (cd "$here" && npm install --no-audit --no-fund --loglevel=error >/dev/null)

pids=()
cleanup() { for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done; rm -f "$here"/.port.*; }
trap cleanup EXIT

# start NAME COMMAND...: runs a server that prints its port; sets $port.
start() {
  local name=$1
  shift
  "$@" >"$here/.port.$name" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$here/.port.$name" ] && break; sleep 0.05; done
  port=$(head -1 "$here/.port.$name")
}

n=20000
start ours "$bench"; ours=$port
start npm node "$here/peers.js" npm; npm_port=$port
start echo node "$here/peers.js" echo; echo_port=$port

read -r our50 our99 < <(node "$here/measure.js" roundtrip "$ours" $n)
read -r npm50 npm99 < <(node "$here/measure.js" roundtrip "$npm_port" $n)
read -r echo50 echo99 < <(node "$here/measure.js" roundtrip "$echo_port" $n)
read -r fan50 fan99 < <(node "$here/measure.js" fanout "$ours" 10 50 500)

echo "round trip (ms)   p50       p99"
printf 'this server       %-9s %s\n' "$our50" "$our99"
printf 'npm socket.io     %-9s %s\n' "$npm50" "$npm99"
printf 'bare ws echo      %-9s %s\n' "$echo50" "$echo99"
python3 - "$our50" "$echo50" "$our99" "$npm99" "$fan50" "$fan99" <<'PY'
import sys
o50, e50, o99, n99, f50, f99 = map(float, sys.argv[1:])
print(f"p50 / bare echo p50: {o50 / e50:.2f} (goal at most 1.0)")
print(f"p99 / npm p99: {o99 / n99:.2f} (goal at most 0.7)")
print(f"fan-out to 10 at 50 Hz: p50 {f50:.3f} ms, p99 {f99:.3f} ms; p99 / 5 ms: {f99 / 5:.2f} (goal below 1.0)")
PY
