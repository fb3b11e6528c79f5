#!/usr/bin/env bash
# Clients without a token cannot exhaust the server. Four servers, one flood
# each: HTTP/2 heads that inflate through the header table (4 connections),
# 50 HTTP/1.1 bodies that stop one byte short, 100 such HTTP/2 streams on one
# connection, and TLS keep-alive connections that each sent one request, past
# a descriptor limit of 256. While a flood lasts the server's resident memory
# stays under a bound and a paired app is served; the server ends the stalled
# requests itself; once the flood is over the memory comes back to within
# 32 MiB of where it started.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

# The sanitizer's quarantine would hold every freed byte for a while.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1"
flood="python3 $E2E_DIR/floods/flood.py"
MiB=1024

# launch NAME ULIMIT ARGS...: starts a server under `ulimit ULIMIT`; they
# all come up at once, and `up NAME` waits for one.
launch() {
  local name=$1 limit=$2
  shift 2
  local home=$scratch/$name
  mkdir -p "$home"
  HOME=$home bash -c "ulimit $limit && exec \"\$0\" \"\$@\"" "$VANTREL_CORE" --no-discovery \
    --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 -vv "$@" 2>"$scratch/$name.log" &
  spids[$name]=$!
  pids+=("$!")
}

# up NAME: waits for server NAME, pairs its app and takes its baseline.
up() {
  local name=$1
  log=$scratch/$name.log
  if ! wait_for_line "$log" "listening at" 120; then
    echo "server $name did not come up: $(cat "$log")" >&2
    exit 1
  fi
  base=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$log" | head -1 | sed 's/listening at //')
  pid=${spids[$name]}
  start_one "$name"
}

# wait_for_file FILE: true once FILE exists (within two minutes).
wait_for_file() {
  local i
  for i in $(seq 1200); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# watch_rss PID FILE: keeps the largest resident size seen in FILE until killed.
# A read that comes back empty (the sampler starved on a busy machine) is
# skipped rather than taken for the end of the server.
watch_rss() {
  local peak=0 now
  while kill -0 "$1" 2>/dev/null; do
    now=$(rss_kib "$1" 2>/dev/null) || now=
    if [ -n "$now" ] && [ "$now" -gt "$peak" ]; then
      peak=$now
      echo "$peak" >"$2.new" && mv -f "$2.new" "$2"
    fi
    sleep 0.1
  done
}

# served NAME: the paired app of server NAME gets its answer.
served() {
  local b=${bases[$1]} t=${tokens[$1]}
  [ "$(status_of --max-time 30 -H "Authorization: Bearer $t" "$b/api/pair/pending")" = 200 ]
}

# back_within NAME: true once the resident size is within 32 MiB of the
# baseline (the allocator gives memory back every few seconds).
back_within() {
  local p=${spids[$1]} i now
  for i in $(seq 120); do
    now=$(rss_kib "$p") || now=
    if [ -n "$now" ] && [ "$now" -le $((baseline[$1] + 32 * MiB)) ]; then
      echo "$1: resident after $((now / MiB)) MiB at ${SECONDS} s"
      return 0
    fi
    sleep 0.5
  done
  return 1
}

declare -A bases tokens spids baseline watchers
start_one() {
  local name=$1
  bases[$name]=$base
  pair_phone
  tokens[$name]=$token
  for i in $(seq 5); do status_of "$base/api/health" >/dev/null; done
  served "$name"
  sleep 1
  baseline[$name]=$(rss_kib "$pid")
  echo "$name: resident at start $((baseline[$name] / MiB)) MiB at ${SECONDS} s"
  watch_rss "$pid" "$scratch/$name.peak" &
  watchers[$name]=$!
  pids+=("${watchers[$name]}")
}

# not_in_log NAME TEXT: the log of server NAME has no line with TEXT (and
# shows the first one otherwise).
not_in_log() {
  local line
  line=$(grep -m1 -F -- "$2" "$scratch/$1.log") || return 0
  echo "$1: $line" >&2
  return 1
}

# peak_within NAME MIB: the flood took at most MIB above the baseline.
peak_within() {
  local peak
  peak=$(cat "$scratch/$1.peak")
  echo "$1: peak $((peak / MiB)) MiB (+$(((peak - baseline[$1]) / MiB)) MiB) at ${SECONDS} s"
  [ "$peak" -le $((baseline[$1] + $2 * MiB)) ]
}

launch heads "-c 0" --no-tls --pairing-at-boot
launch body "-S -n 200" --no-tls --pairing-at-boot
launch streams "-c 0" --no-tls --pairing-at-boot
launch idle "-n 256" --pairing-at-boot
up body
# The soft descriptor limit is raised to the hard one at start.
read -r soft hard < <(awk '/Max open files/ {print $4, $5}' "/proc/$pid/limits")
check "the soft descriptor limit is raised to the hard one ($soft, $hard)" [ "$soft" = "$hard" ]
up streams

# Open routes read only what their bodies need.
head -c 6000 /dev/zero | tr '\0' ' ' >"$scratch/6k"
check "a 6 KB pairing request is refused 413" \
  [ "$(status_of -X POST -H 'Content-Type: application/json' --data-binary "@$scratch/6k" "${bases[body]}/api/pair/request")" = 413 ]

# The two slow floods hold their requests until the server ends them.
bport=${bases[body]##*:}
$flood slowbody "$bport" 50 "$scratch/body.ready" 4000 >"$scratch/body.out" &
body_flood=$!
pids+=("$body_flood")
sport=${bases[streams]##*:}
$flood slowstreams "$sport" 100 "$scratch/streams.ready" 4000 >"$scratch/streams.out" &
streams_flood=$!
pids+=("$streams_flood")
up heads
up idle
check "descriptor limit of 256 in force" [ "$(awk '/Max open files/ {print $4}' "/proc/${spids[idle]}/limits")" = 256 ]
check "the slow bodies are held" wait_for_file "$scratch/body.ready"
check "the slow streams are held" wait_for_file "$scratch/streams.ready"
check "a paired app is served during the slow bodies" served body
check "a paired app is served during the slow streams" served streams

# Heads that would take 100 MB each, 20 on each of 4 connections.
hport=${bases[heads]##*:}
$flood heads "$hport" 4 20 >"$scratch/heads.out" &
heads_flood=$!
pids+=("$heads_flood")
sleep 1
check "a paired app is served during the big heads" served heads
wait "$heads_flood"
echo "heads: $(cat "$scratch/heads.out")"
check "every big head was answered ($(cat "$scratch/heads.out"))" \
  grep -q '^answered 80 of 80; connections ended 0' "$scratch/heads.out"
check "the big heads stay under a bound" peak_within heads 64
check "and a paired app is served after them" served heads
check "memory comes back after the big heads" back_within heads

# Keep-alive connections that each sent one request, past the descriptor limit.
iport=${bases[idle]##*:}
$flood idle "$iport" 300 "$scratch/idle.ready" "$scratch/idle.release" >"$scratch/idle.out" &
idle_flood=$!
pids+=("$idle_flood")
for i in $(seq 1200); do [ -e "$scratch/idle.ready" ] && break; sleep 0.1; done
check "the idle connections are held" [ -e "$scratch/idle.ready" ]
check "a paired app is served while idle connections fill every descriptor" served idle
check "and again" served idle
check "the idle connections stay under a bound" peak_within idle 64
touch "$scratch/idle.release"
wait "$idle_flood"
echo "idle: $(cat "$scratch/idle.out")"
check "the idle clients were served ($(cat "$scratch/idle.out"))" grep -q '^served 300, refused 0' "$scratch/idle.out"
check "the longest idle were closed to make room" grep -q 'closed to make room for new connections' "$scratch/idle.log"
check "and the server never ran out of descriptors" not_in_log idle 'accept failed'
check "memory comes back after the idle connections" back_within idle
check "a paired app is served after them" served idle

# The slow floods end once the server has ended what they held.
wait "$body_flood"
echo "body: $(cat "$scratch/body.out")"
check "the server closed every stalled body ($(cat "$scratch/body.out"))" \
  grep -q '^closed by the server 50 of 50' "$scratch/body.out"
check "the slow bodies stay under a bound" peak_within body 48
check "memory comes back after the slow bodies" back_within body
check "a paired app is served after the slow bodies" served body
wait "$streams_flood"
echo "streams: $(cat "$scratch/streams.out")"
check "the server ended every stalled stream, refusing those past its bound ($(cat "$scratch/streams.out"))" \
  grep -qE '^ended 100 of 100: refused ([6-9][0-9]|100), ' "$scratch/streams.out"
check "the slow streams stay under a bound" peak_within streams 48
check "memory comes back after the slow streams" back_within streams
check "a paired app is served after the slow streams" served streams

for name in "${!watchers[@]}"; do kill "${watchers[$name]}" 2>/dev/null; done
finish
