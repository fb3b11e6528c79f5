#!/usr/bin/env bash
# The socket.io server measured against its peers, side by side in one run,
# over WebSocket with socket.io-client 4.8 on loopback. Every figure is the
# median of ROUNDS runs (default 3) that alternate between the servers.
#   - acknowledged round trip of one small event, 20,000 in a row, p50 and p99:
#       this server's socket.io layer in the bench server (plain HTTP, "echo"),
#       the npm socket.io 4.8 server with the same handler, a bare ws echo;
#       the real `vantrel-core run` over TLS with a paired token and an event
#       it acknowledges without machine work ("close" of a port it never
#       opened), against the npm server over TLS;
#       goals: p50 no slower than npm's, p99 at most 0.7 of npm's;
#   - Engine.IO ping→pong alone, against npm and the bare echo;
#   - one "controller:state" to 1,000 sockets, first to last receipt, against
#     npm (goal: no slower);
#   - the resident memory per idle joined socket of the real server (TLS,
#     authenticated) and of npm (goal: at most 32 KiB).
# Servers run on SERVER_CPUS (default 6-7), the client on CLIENT_CPU (5).
# Not run by CI. Installs its npm peers into tests/perf/socketio/node_modules.
#
#   tests/perf/socketio.sh [path/to/vantrel-socketio-bench [path/to/vantrel-core]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/perf/socketio
bench=${1:-}
core=${2:-}
if [ -z "$bench" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=OFF -DVANTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$root/build/bench" -j4 --target vantrel-socketio-bench vantrel-core >/dev/null
  bench=$root/build/bench/server/vantrel-socketio-bench
fi
[ -n "$core" ] || core=$(dirname "$bench")/vantrel-core
[ -d "$here/node_modules" ] || (cd "$here" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
server_cpus=${SERVER_CPUS:-6-7}
client_cpu=${CLIENT_CPU:-5}
rounds=${ROUNDS:-3}
n=${N:-20000}
fan=${FAN_CLIENTS:-1000}
idle=${IDLE_CLIENTS:-1000}

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# start NAME COMMAND...: runs a server that prints its port; sets $port and $spid.
start() {
  local name=$1
  shift
  taskset -c "$server_cpus" "$@" >"$scratch/$name.port" &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 200); do [ -s "$scratch/$name.port" ] && break; sleep 0.05; done
  port=$(head -1 "$scratch/$name.port")
}
measure() { taskset -c "$client_cpu" node "$here/measure.js" "$@"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null

start ours "$bench"; ours=$port; ours_pid=$spid
start npm node "$here/peers.js" npm; npm=$port; npm_pid=$spid
start npmtls node "$here/peers.js" npm "$scratch/key.pem" "$scratch/cert.pem"; npmtls=$port; npmtls_pid=$spid
start echo node "$here/peers.js" echo; echo=$port

# The real server, with its own home folder and the one device paired at boot.
mkdir -p "$scratch/home"
HOME=$scratch/home taskset -c "$server_cpus" "$core" run --no-discovery --update-url http://127.0.0.1:9 \
  --host 127.0.0.1 -p 0 --pairing-at-boot --simulated-machine 2>"$scratch/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 400); do grep -q 'listening at' "$scratch/core.log" && break; sleep 0.05; done
core_url=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$scratch/core.log" | head -1 | sed 's/listening at //')
token=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Bench","clientUUID":"uuid-bench"}' "$core_url/api/pair/request" | jq -r .token)
[ -n "$token" ] && [ "$token" != null ] || { echo "pairing with the real server failed" >&2; exit 1; }

# Each row's samples, one file per row.
sample() { echo "$2" >>"$scratch/row.$1"; }
for r in $(seq "$rounds"); do
  sample ours "$(measure roundtrip "$ours" bench "$n")"
  sample npm "$(measure roundtrip "$npm" bench "$n")"
  sample echo "$(measure roundtrip "$echo" bench "$n")"
  sample core "$(measure roundtrip "$core_url" "$token" "$n" close /dev/vantrel-none)"
  sample npmtls "$(measure roundtrip "https://127.0.0.1:$npmtls" bench "$n")"
  sample ping_ours "$(measure ping "$ours" bench "$n")"
  sample ping_npm "$(measure ping "$npm" bench "$n")"
  sample ping_echo "$(measure ping "$echo" bench "$n")"
  sample spread_ours "$(measure spread "$ours" bench "$fan" 5)"
  sample spread_npm "$(measure spread "$npm" bench "$fan" 5)"
done
sample idle_core "$(measure idle "$core_url" "$token" "$idle" "$core_pid")"
sample idle_npm "$(measure idle "https://127.0.0.1:$npmtls" bench "$idle" "$npmtls_pid")"
sample idle_ours "$(measure idle "$ours" bench "$idle" "$ours_pid")"

python3 - "$scratch" <<'PY'
import os, statistics, sys
d = sys.argv[1]
def row(name):
    lines = [l.split() for l in open(os.path.join(d, "row." + name)) if l.strip()]
    return [statistics.median(float(l[i]) for l in lines) for i in range(len(lines[0]))]
ours, npm, echo, core, npmtls = (row(x) for x in ("ours", "npm", "echo", "core", "npmtls"))
po, pn, pe = (row(x) for x in ("ping_ours", "ping_npm", "ping_echo"))
so, sn = row("spread_ours")[0], row("spread_npm")[0]
io, inpm, iours = row("idle_core")[0], row("idle_npm")[0], row("idle_ours")[0]
us = lambda ms: f"{ms * 1000:8.0f}"
print("acknowledged round trip (µs)      p50      p99   p50/npm  p99/npm (goals 1.0, 0.7)")
print(f"bench server, plain         {us(ours[0])} {us(ours[1])}    {ours[0] / npm[0]:5.2f}    {ours[1] / npm[1]:5.2f}")
print(f"npm socket.io, plain        {us(npm[0])} {us(npm[1])}")
print(f"bare ws echo                {us(echo[0])} {us(echo[1])}    (bench/echo p50 {ours[0] / echo[0]:.2f})")
print(f"vantrel-core run, TLS       {us(core[0])} {us(core[1])}    {core[0] / npmtls[0]:5.2f}    {core[1] / npmtls[1]:5.2f}")
print(f"npm socket.io, TLS          {us(npmtls[0])} {us(npmtls[1])}")
print("Engine.IO ping→pong (µs)         p50      p99   p50/npm  p50/echo")
print(f"bench server                {us(po[0])} {us(po[1])}    {po[0] / pn[0]:5.2f}    {po[0] / pe[0]:5.2f}")
print(f"npm socket.io               {us(pn[0])} {us(pn[1])}")
print(f"bare ws echo                {us(pe[0])} {us(pe[1])}")
print(f"one event to the sockets, first to last receipt: bench {so:.2f} ms, npm {sn:.2f} ms, ratio {so / sn:.2f} (goal at most 1.0)")
print(f"memory per idle joined socket: vantrel-core (TLS, authenticated) {io:.1f} KiB, npm (TLS) {inpm:.1f} KiB, "
      f"bench (plain) {iours:.1f} KiB (goal at most 32)")
PY
