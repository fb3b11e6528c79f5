#!/usr/bin/env bash
# The socket.io server measured against its peers, side by side in one run,
# over WebSocket with socket.io-client 4.8 on loopback. Every figure is the
# median of ROUNDS runs (default 3) that alternate between the servers.
#   - acknowledged round trip of one small event, 20,000 in a row, p50 and p99:
#       this server's socket.io layer in the bench server (plain HTTP, "echo"),
#       the npm socket.io 4.8 server with the same handler, a bare ws echo;
#       the bench server over TLS, which tells the TLS layer's part from the
#       real server's own path;
#       the real `vantrel-core run` over TLS with a paired token and an event
#       it acknowledges without machine work ("close" of a port it never
#       opened), against the npm server over TLS;
#       goals: p50 no slower than npm's, p99 at most 0.7 of npm's;
#   - Engine.IO ping→pong alone, against npm and the bare echo;
#   - one "controller:state" to 1,000 sockets, first to last receipt, against
#     npm (goal: no slower), with the sockets shared among FAN_PROCS client
#     processes (default 8, on CLIENT_CPUS, default 0-5), which join them in
#     turns, a few at a time, so that each server holds them interleaved and
#     no process waits for the others' share before its first; the median over
#     FAN_EVENTS events (default 25, at 5 Hz); beside it the same over 5
#     events from one client process, which decodes every message on one
#     core and is then the slower side for both servers, so that it mostly
#     measures itself (socketio_fanout.sh tells the server's own part);
#   - the resident memory per idle joined socket of the real server (TLS,
#     authenticated) and of npm (goal: at most 32 KiB).
# Servers run on SERVER_CPUS (default 6-7), the client on CLIENT_CPU (5).
# Not run by CI. Installs its npm peers into tests/perf/socketio/node_modules.
# ONLY=roundtrip,core,ping,spread,idle (any of them) runs those rows alone.
# BEFORE=DIR, a folder with an earlier vantrel-core and vantrel-socketio-bench,
# adds their rows to the same run, for a before-and-after.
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
fan_procs=${FAN_PROCS:-8}
fan_events=${FAN_EVENTS:-25}
client_cpus=${CLIENT_CPUS:-0-5}
idle=${IDLE_CLIENTS:-1000}

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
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
measure_many() { taskset -c "$client_cpus" node "$here/measure.js" "$@"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null

start ours "$bench"; ours=$port; ours_pid=$spid
start ourstls "$bench" "$scratch/cert.pem" "$scratch/key.pem"; ourstls=$port
before=${BEFORE:-}
if [ -n "$before" ]; then start old "$before/vantrel-socketio-bench"; old=$port; fi
start npm node "$here/peers.js" npm; npm=$port; npm_pid=$spid
start npmtls node "$here/peers.js" npm "$scratch/key.pem" "$scratch/cert.pem"; npmtls=$port; npmtls_pid=$spid
start echo node "$here/peers.js" echo; echo=$port

# The real server, with its own home folder and the one device paired at boot;
# sets $core_url, $core_pid and $token.
start_core() {
  local name=$1 binary=$2
  mkdir -p "$scratch/$name"
  HOME=$scratch/$name taskset -c "$server_cpus" "$binary" run --no-discovery --update-url http://127.0.0.1:9 \
    --host 127.0.0.1 -p 0 --pairing-at-boot --simulated-machine 2>"$scratch/$name.log" &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 400); do grep -q 'listening at' "$scratch/$name.log" && break; sleep 0.05; done
  core_url=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$scratch/$name.log" | head -1 | sed 's/listening at //')
  token=$(curl -sk -X POST -H 'Content-Type: application/json' \
    --data '{"deviceName":"Bench","clientUUID":"uuid-bench"}' "$core_url/api/pair/request" | jq -r .token)
  [ -n "$token" ] && [ "$token" != null ] || { echo "pairing with the real server failed" >&2; exit 1; }
}
if [ -n "$before" ]; then
  start_core old_core "$before/vantrel-core"
  old_url=$core_url old_token=$token
fi
start_core home "$core"

# Each row's samples, one file per row.
sample() { echo "$2" >>"$scratch/row.$1"; }
only=${ONLY:-roundtrip,core,ping,spread,idle}
want() { [[ ",$only," == *",$1,"* ]]; }
for r in $(seq "$rounds"); do
  if want roundtrip; then
    sample ours "$(measure roundtrip "$ours" bench "$n")"
    sample npm "$(measure roundtrip "$npm" bench "$n")"
    sample echo "$(measure roundtrip "$echo" bench "$n")"
    sample ourstls "$(measure roundtrip "https://127.0.0.1:$ourstls" bench "$n")"
    [ -z "$before" ] || sample old "$(measure roundtrip "$old" bench "$n")"
  fi
  if want core; then
    sample core "$(measure roundtrip "$core_url" "$token" "$n" close /dev/vantrel-none)"
    sample npmtls "$(measure roundtrip "https://127.0.0.1:$npmtls" bench "$n")"
    [ -z "$before" ] || sample old_core "$(measure roundtrip "$old_url" "$old_token" "$n" close /dev/vantrel-none)"
  fi
  if want ping; then
    sample ping_ours "$(measure ping "$ours" bench "$n")"
    sample ping_npm "$(measure ping "$npm" bench "$n")"
    sample ping_echo "$(measure ping "$echo" bench "$n")"
  fi
  if want spread; then
    sample spread_ours "$(measure spread "$ours" bench "$fan" 5)"
    sample spread_npm "$(measure spread "$npm" bench "$fan" 5)"
    [ -z "$before" ] || sample spread_old "$(measure spread "$old" bench "$fan" 5)"
    sample many_ours "$(measure_many spreadmany "$ours" bench "$fan" "$fan_events" "$fan_procs")"
    sample many_npm "$(measure_many spreadmany "$npm" bench "$fan" "$fan_events" "$fan_procs")"
    [ -z "$before" ] || sample many_old "$(measure_many spreadmany "$old" bench "$fan" "$fan_events" "$fan_procs")"
  fi
done
if want idle; then
  sample idle_core "$(measure idle "$core_url" "$token" "$idle" "$core_pid")"
  sample idle_npm "$(measure idle "https://127.0.0.1:$npmtls" bench "$idle" "$npmtls_pid")"
  sample idle_ours "$(measure idle "$ours" bench "$idle" "$ours_pid")"
fi

python3 - "$scratch" "$fan_procs" <<'PY'
import os, statistics, sys
d = sys.argv[1]
def row(name):
    path = os.path.join(d, "row." + name)
    if not os.path.exists(path):
        return None
    lines = [l.split() for l in open(path) if l.strip()]
    return [statistics.median(float(l[i]) for l in lines) for i in range(len(lines[0]))]
ours, npm, echo, core, npmtls = (row(x) for x in ("ours", "npm", "echo", "core", "npmtls"))
ourstls = row("ourstls")
po, pn, pe = (row(x) for x in ("ping_ours", "ping_npm", "ping_echo"))
so, sn = row("spread_ours"), row("spread_npm")
old, old_core, sold = row("old"), row("old_core"), row("spread_old")
mo, mn, mold = row("many_ours"), row("many_npm"), row("many_old")
io, inpm, iours = row("idle_core"), row("idle_npm"), row("idle_ours")
us = lambda ms: f"{ms * 1000:8.0f}"
if ours or core:
    print("acknowledged round trip (µs)      p50      p99   p50/npm  p99/npm (goals 1.0, 0.7)")
if ours:
    print(f"bench server, plain         {us(ours[0])} {us(ours[1])}    {ours[0] / npm[0]:5.2f}    {ours[1] / npm[1]:5.2f}")
    print(f"npm socket.io, plain        {us(npm[0])} {us(npm[1])}")
    print(f"bare ws echo                {us(echo[0])} {us(echo[1])}    (bench/echo p50 {ours[0] / echo[0]:.2f})")
if old:
    print(f"bench server before, plain  {us(old[0])} {us(old[1])}    {old[0] / npm[0]:5.2f}    {old[1] / npm[1]:5.2f}")
if core:
    print(f"vantrel-core run, TLS       {us(core[0])} {us(core[1])}    {core[0] / npmtls[0]:5.2f}    {core[1] / npmtls[1]:5.2f}")
    print(f"npm socket.io, TLS          {us(npmtls[0])} {us(npmtls[1])}")
if ourstls and npmtls:
    print(f"bench server, TLS           {us(ourstls[0])} {us(ourstls[1])}    {ourstls[0] / npmtls[0]:5.2f}    "
          f"{ourstls[1] / npmtls[1]:5.2f}   (the socket.io layer over TLS, without the machine service)")
if old_core:
    print(f"vantrel-core before, TLS    {us(old_core[0])} {us(old_core[1])}    {old_core[0] / npmtls[0]:5.2f}    "
          f"{old_core[1] / npmtls[1]:5.2f}")
if po:
    print("Engine.IO ping→pong (µs)         p50      p99   p50/npm  p50/echo")
    print(f"bench server                {us(po[0])} {us(po[1])}    {po[0] / pn[0]:5.2f}    {po[0] / pe[0]:5.2f}")
    print(f"npm socket.io               {us(pn[0])} {us(pn[1])}")
    print(f"bare ws echo                {us(pe[0])} {us(pe[1])}")
if mo:
    print(f"one event to the sockets, first to last receipt, {sys.argv[2]} client processes: "
          f"bench {mo[0]:.2f} ms, npm {mn[0]:.2f} ms, ratio {mo[0] / mn[0]:.2f} (goal at most 1.0)")
if mold:
    print(f"  before: bench {mold[0]:.2f} ms, ratio {mold[0] / mn[0]:.2f}")
if so:
    print(f"the same from one client process: bench {so[0]:.2f} ms, npm {sn[0]:.2f} ms, "
          f"ratio {so[0] / sn[0]:.2f}")
if sold:
    print(f"  before: bench {sold[0]:.2f} ms, ratio {sold[0] / sn[0]:.2f}")
if io:
    print(f"memory per idle joined socket: vantrel-core (TLS, authenticated) {io[0]:.1f} KiB, npm (TLS) {inpm[0]:.1f} KiB, "
          f"bench (plain) {iours[0]:.1f} KiB (goal at most 32)")
PY
