#!/usr/bin/env bash
# Where one acknowledged socket.io event of the real server spends its time:
# `vantrel-core run` over TLS with a paired token, N events ("close" of a
# port it never opened, answered without machine work) one after the other,
# while perf counts the server's context switches and wake-ups per event
# (each one a hand-off between threads, or a thread put to sleep and woken
# again) and records where the threads go to sleep (off-CPU) and where they
# spend their CPU time (on-CPU).
# Not run by CI; needs perf with the scheduler's tracepoints (root).
#
#   tests/perf/socketio_profile.sh path/to/vantrel-core [OUT_DIR]
# SERVER_CPUS (default 6-7), CLIENT_CPU (5), N (20000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/perf/socketio
core=${1:?path to vantrel-core}
out=${2:-$(mktemp -d)}
mkdir -p "$out"
server_cpus=${SERVER_CPUS:-6-7}
client_cpu=${CLIENT_CPU:-5}
n=${N:-20000}
[ -d "$here/node_modules" ] || (cd "$here" && npm install --no-audit --no-fund --loglevel=error >/dev/null)

scratch=$(mktemp -d)
core_pid=
cleanup() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/home"
HOME=$scratch/home taskset -c "$server_cpus" "$core" run --no-discovery --update-url http://127.0.0.1:9 \
  --host 127.0.0.1 -p 0 --pairing-at-boot --simulated-machine 2>"$scratch/core.log" &
core_pid=$!
for _ in $(seq 400); do grep -q 'listening at' "$scratch/core.log" && break; sleep 0.05; done
url=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$scratch/core.log" | head -1 | sed 's/listening at //')
token=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Bench","clientUUID":"uuid-bench"}' "$url/api/pair/request" | jq -r .token)
[ -n "$token" ] && [ "$token" != null ] || { echo "pairing with the real server failed" >&2; exit 1; }
measure() { taskset -c "$client_cpu" node "$here/measure.js" roundtrip "$url" "$token" "$1" close /dev/vantrel-none; }

# A warm-up, then the counted run: the counters cover the whole client run
# (connection and 200 warm-up events included, a few per cent of N).
measure 2000 >/dev/null
perf stat -x, -e context-switches,cpu-migrations,sched:sched_wakeup,task-clock -p "$core_pid" \
  -o "$out/stat.csv" &
stat_pid=$!
sleep 0.2
times=$(measure "$n")
kill -INT "$stat_pid"
wait "$stat_pid" 2>/dev/null || true
echo "round trip p50 p99 (ms): $times"
python3 - "$out/stat.csv" "$n" <<'PY'
import sys
n = int(sys.argv[2])
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) < 3 or not f[0].replace(".", "").isdigit():
        continue
    value, event = float(f[0]), f[2]
    unit = "ms CPU" if event == "task-clock" else ""
    print(f"{event:>24}: {value / n:8.3f} per event {unit}")
PY

# Where the threads sleep, and where they run.
perf record -q -o "$out/offcpu.data" -e sched:sched_switch --call-graph fp -p "$core_pid" 2>/dev/null &
rec_pid=$!
sleep 0.2
measure "$((n / 4))" >/dev/null
kill -INT "$rec_pid"
wait "$rec_pid" 2>/dev/null || true
perf record -q -o "$out/oncpu.data" -F 4999 --call-graph fp -p "$core_pid" 2>/dev/null &
rec_pid=$!
sleep 0.2
measure "$((n / 4))" >/dev/null
kill -INT "$rec_pid"
wait "$rec_pid" 2>/dev/null || true
echo "== where the server's threads go to sleep (sched_switch call chains) =="
perf report -i "$out/offcpu.data" --stdio --no-children -G --percent-limit 3 2>/dev/null | grep -v '^$' | head -80
echo "== on-CPU, by symbol =="
perf report -i "$out/oncpu.data" --stdio --no-children --sort sym --percent-limit 1 -g none 2>/dev/null |
  grep -v '^#' | grep -v '^$' | head -40
echo "profiles kept in $out"
