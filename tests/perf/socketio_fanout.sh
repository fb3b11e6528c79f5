#!/usr/bin/env bash
# One "controller:state" to 1,000 socket.io sockets, taken apart: for each
# server, over COUNT events at 5 Hz to fresh sockets of socket.io-client 4.8,
#   - the client's spread, first to last receipt (the row of socketio.sh),
#     as the median of the first five events and of the events after them;
#   - the server's own spread, from its first write of the event to its last
#     (the write system calls, traced by perf), as a median over the events;
#   - the server's CPU time per event, sending included (perf's task-clock
#     over the run less that of a run of 5 events, over the events between).
# The client decodes each message in JavaScript on one core; when it is the
# slower side, its spread is its own decoding time and says little about the
# server, whose own spread and CPU time then do.
# Not run by CI; needs perf with the system call tracepoints (root). x86-64.
#
#   tests/perf/socketio_fanout.sh path/to/vantrel-socketio-bench [path/to/an/earlier/vantrel-socketio-bench]
# SERVER_CPUS (default 6-7), CLIENT_CPU (5), FAN_CLIENTS (1000), COUNT (25, more than 5), ROUNDS (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/perf/socketio
bench=${1:?path to vantrel-socketio-bench}
before=${2:-}
server_cpus=${SERVER_CPUS:-6-7}
client_cpu=${CLIENT_CPU:-5}
fan=${FAN_CLIENTS:-1000}
count=${COUNT:-25}
rounds=${ROUNDS:-3}
[ -d "$here/node_modules" ] || (cd "$here" && npm install --no-audit --no-fund --loglevel=error >/dev/null)

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

start() {
  local name=$1
  shift
  taskset -c "$server_cpus" "$@" >"$scratch/$name.port" &
  pids+=("$!")
  eval "${name}_pid=$!"
  for _ in $(seq 200); do [ -s "$scratch/$name.port" ] && break; sleep 0.05; done
  eval "${name}_port=$(head -1 "$scratch/$name.port")"
}
servers=(ours npm)
start ours "$bench"
if [ -n "$before" ]; then start old "$before"; servers=(ours old npm); fi
start npm node "$here/peers.js" npm

# run NAME ROUND: one client run against the server NAME, traced.
run() {
  local name=$1 r=$2 pid port
  pid=$(eval echo "\$${name}_pid")
  port=$(eval echo "\$${name}_port")
  # sendmsg, writev, write, sendto
  perf record -q -e raw_syscalls:sys_enter --filter 'id == 46 || id == 20 || id == 1 || id == 44' \
    -p "$pid" -o "$scratch/$name.$r.data" 2>/dev/null &
  local rec=$!
  perf stat -x, -e task-clock -p "$pid" -o "$scratch/$name.$r.stat" 2>/dev/null &
  local stat=$!
  sleep 0.3
  taskset -c "$client_cpu" node "$here/measure.js" spreads "$port" bench "$fan" "$count" >"$scratch/$name.$r.spans"
  kill -INT "$rec" "$stat"
  wait "$rec" "$stat" 2>/dev/null || true
  perf script -i "$scratch/$name.$r.data" -F time 2>/dev/null | tr -d ' :' >"$scratch/$name.$r.writes"
  # A run of 5 events: what connecting costs the server, taken off.
  perf stat -x, -e task-clock -p "$pid" -o "$scratch/$name.$r.idle" 2>/dev/null &
  stat=$!
  sleep 0.3
  taskset -c "$client_cpu" node "$here/measure.js" spreads "$port" bench "$fan" 5 >/dev/null
  kill -INT "$stat"
  wait "$stat" 2>/dev/null || true
}
for r in $(seq "$rounds"); do
  for name in "${servers[@]}"; do run "$name" "$r"; done
done

python3 - "$scratch" "$rounds" "$count" "$fan" "${servers[@]}" <<'PY'
import os, statistics, sys
d, rounds, count, fan = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
names = sys.argv[5:]
def task_clock(path):
    for line in open(path):
        f = line.strip().split(",")
        if len(f) > 2 and f[2] == "task-clock":
            return float(f[0])
    return 0.0
def bursts(path):
    ts = sorted(float(l) for l in open(path) if l.strip())
    out, cur = [], []
    for t in ts:
        if cur and t - cur[-1] > 0.05:
            out.append(cur)
            cur = []
        cur.append(t)
    if cur:
        out.append(cur)
    # The events are the bursts of at least one write per socket.
    return [(b[-1] - b[0]) * 1000 for b in out if len(b) >= fan]
rows = {}
for n in names:
    early, late, server, cpu = [], [], [], []
    for r in range(1, rounds + 1):
        spans = [float(l.split()[0]) for l in open(os.path.join(d, f"{n}.{r}.spans")) if l.strip()]
        early.append(statistics.median(spans[:5]))
        late.append(statistics.median(spans[5:]) if len(spans) > 5 else float("nan"))
        b = bursts(os.path.join(d, f"{n}.{r}.writes"))
        server.append(statistics.median(b) if b else float("nan"))
        busy = task_clock(os.path.join(d, f"{n}.{r}.stat")) - task_clock(os.path.join(d, f"{n}.{r}.idle"))
        cpu.append(busy / (count - 5))
    rows[n] = [statistics.median(x) for x in (early, late, server, cpu)]
label = {"ours": "bench server", "old": "bench server before", "npm": "npm socket.io"}
print(f"one event to {fan} sockets (ms)   client spread  client spread   server's own   server CPU")
print(f"                                   first 5 events  events 6-{count:<3}  first to last  per event")
for n in names:
    e, l, s, c = rows[n]
    print(f"{label[n]:<34} {e:9.2f}      {l:9.2f}      {s:9.2f}     {c:9.2f}")
for n in names:
    if n == "npm":
        continue
    e, l, s, c = rows[n]
    ne, nl, ns, nc = rows["npm"]
    print(f"{label[n]} / npm: {e / ne:.2f} {l / nl:.2f} {s / ns:.2f} {c / nc:.2f}")
PY
