#!/usr/bin/env bash
# Idle connections cannot starve the port: under a descriptor limit of 64,
# with 200 connections opened and held without a request, a loopback health
# request is still answered, because the server closes held connections to
# make room for it rather than leaving it to wait until theirs run out of
# time; the server stays idle; SIGTERM with those connections open ends the
# server with status 0 within 10 s.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

# serve, but under `ulimit -n 64`.
home=$scratch/limited
mkdir -p "$home"
log=$scratch/limited.log
HOME=$home bash -c 'ulimit -n 64 && exec "$0" "$@"' "$VANTREL_CORE" --no-discovery \
  --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 -vv 2>"$log" &
pid=$!
pids+=("$pid")
if ! wait_for_line "$log" "listening at" 60; then
  fail "server did not come up: $(cat "$log")"
  finish
  exit 1
fi
base=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$log" | head -1 | sed 's/listening at //')
port=${base##*:}
check "descriptor limit in force" [ "$(awk '/Max open files/ {print $4}' "/proc/$pid/limits")" = 64 ]

# 200 connections that never send a byte, held until told to stop.
python3 - "$port" "$scratch/holding" "$scratch/release" <<'PY' &
import os, socket, sys, time
port, ready, release = int(sys.argv[1]), sys.argv[2], sys.argv[3]
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
open(ready, "w").close()
while not os.path.exists(release):
    time.sleep(0.05)
PY
holder=$!
pids+=("$holder")
for i in $(seq 300); do [ -e "$scratch/holding" ] && break; sleep 0.1; done
check "the holder connected" [ -e "$scratch/holding" ]

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# The health request is to compete with the held connections: wait until the
# server has taken as many as it may keep and has begun to make room.
room_made() { grep -cE "closed to make room for new connections|pushed out by newer connections" "$log"; }
for i in $(seq 600); do [ "$(room_made)" -gt 0 ] && break; sleep 0.1; done
t0=$(date +%s%N)
# How fast is not the point (a quiet machine answers in a few ms; the limit
# is for a server that never answers), but how: a server that makes no room
# answers only once held connections have run out of their time for a
# first request (10 s) and their descriptors come free.
got=$(curl -sk --max-time 60 -o /dev/null -w '%{http_code}' "$base/api/health")
elapsed=$((($(date +%s%N) - t0) / 1000000))
timed_out=$(grep -c "no complete request head in time" "$log")
made=$(room_made)
check "health answered under load ($got, after $elapsed ms)" [ "$got" = 200 ]
check "health answered by making room ($made connections closed for it), before any held connection ran out of time ($timed_out had)" \
  [ "$made" -gt 0 -a "$timed_out" = 0 ]
echo "health was answered after $elapsed ms, with $made held connections closed to make room"
# Once the backlog is worked off, holding the connections costs nothing: a
# window of 3 s with less than 600 ms of CPU comes, however long the backlog
# takes on a slow machine; a server that spins on its accepts never has one.
hz=$(getconf CLK_TCK)
for window in $(seq 10); do
  before=$(cpu_ticks)
  sleep 3
  after=$(cpu_ticks)
  used_ms=$(((after - before) * 1000 / hz))
  [ "$used_ms" -lt 600 ] && break
done
check "server stays idle while the connections are held (${used_ms} ms of CPU in 3 s, window $window)" [ "$used_ms" -lt 600 ]
check "and answers again" [ "$(status_of --max-time 5 "$base/api/health")" = 200 ]

# SIGTERM with the idle connections still open.
kill -TERM "$pid"
t0=$(date +%s%N)
while kill -0 "$pid" 2>/dev/null && [ $((($(date +%s%N) - t0) / 1000000)) -lt 10000 ]; do sleep 0.1; done
check "stops within 10 s" bash -c "! kill -0 $pid 2>/dev/null"
wait "$pid"
status=$?
check "exit status 0 ($status)" [ "$status" = 0 ]
touch "$scratch/release"
wait "$holder"
check "accept errors were logged, not spun on ($(grep -c 'accept failed' "$log"))" [ "$(grep -c 'accept failed' "$log")" -lt 100 ]

finish
