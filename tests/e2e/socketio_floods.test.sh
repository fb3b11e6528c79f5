#!/usr/bin/env bash
# Clients that never show a token, or never read, cannot make the socket.io
# endpoint hold memory or places without bound: sessions that post pings and
# never poll; every place of the sessions that have not joined taken from 16
# addresses while paired apps still connect; a joined app that stops reading
# and asks for 40,000 acknowledgements. While each flood lasts the server's
# resident memory stays bounded, and after it the memory comes back to within
# 32 MiB of where it started. Each flood has a server of its own.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

need_node
export NODE_PATH="$E2E_DIR/node_modules" NODE_NO_WARNINGS=1
scripts=$E2E_DIR/socketio
# Freed memory must not wait in the sanitizer's quarantine to be counted.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1"

mib=1024  # in KiB, as /proc reports resident memory
pings_bound=$((48 * mib))
acks_bound=$((64 * mib))
back_bound=$((32 * mib))

# The anonymous part of the resident memory: the program's own pages (of a
# half-gigabyte sanitizer build) come and go with the page cache of a busy
# machine, and no flood can grow them.
rss_of() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# sample_peak PID FILE: keeps the largest resident size of PID in FILE until
# the sampler is killed or PID ends.
sample_peak() {
  local peak=0 now
  while now=$(rss_of "$1") && [ -n "$now" ]; do
    if [ "$now" -gt "$peak" ]; then
      peak=$now
      echo "$peak" >"$2"
    fi
    sleep 0.05
  done
}

# back_within PID BASE LIMIT-SECONDS: true once PID's resident size is within
# the bound of BASE; its size 5 s after that (or at the limit) is left in $rss.
back_within() {
  local i=0
  while [ $i -lt $(($3 * 4)) ]; do
    rss=$(rss_of "$1")
    if [ -n "$rss" ] && [ "$rss" -le $(($2 + back_bound)) ]; then
      sleep 5
      rss=$(rss_of "$1")
      return 0
    fi
    sleep 0.25
    i=$((i + 1))
  done
  return 1
}

report() { echo "$1: start $(($2 / mib)) MiB, peak +$((($3 - $2) / mib)) MiB, after +$((($4 - $2) / mib)) MiB"; }

serve pings --pairing-at-boot
pings_pid=$pid pings_base=$base pings_log=$log
pair_phone
pings_token=$token
serve places --pairing-at-boot
places_pid=$pid places_base=$base
pair_phone
places_token=$token
serve acks --pairing-at-boot --simulated-machine
acks_pid=$pid acks_base=$base acks_log=$log
pair_phone
acks_token=$token

# Each server has served a paired app once before its start is taken.
for s in pings places acks; do
  eval "got=\$(node \"\$scripts/core.js\" v4_upgrade \"\$${s}_base\" \"\$${s}_token\")"
  check "$s: an app connects first ($got)" [ "$got" = ok ]
done
sleep 1
for s in pings places acks; do eval "${s}_start=\$(rss_of \$${s}_pid)"; done

# The floods run side by side, each on its own server.
sample_peak "$pings_pid" "$scratch/pings.peak" &
samplers=("$!")
node "$scripts/floods.js" pings "$pings_base" "$pings_token" 240 >"$scratch/pings.out" 2>&1 &
pings_flood=$!
pids+=("$pings_flood")

sample_peak "$acks_pid" "$scratch/acks.peak" &
samplers+=("$!")
node "$scripts/floods.js" acks "$acks_base" "$acks_token" 40000 >"$scratch/acks.out" 2>&1 &
acks_flood=$!
pids+=("$acks_flood")

got=$(node "$scripts/floods.js" handshakes "$places_base" "$places_token" 2>&1 | tail -1)
check "every place taken without a token, paired apps still connect: $got" [ "$got" = ok ]
got=$(node "$scripts/core.js" v4_upgrade "$places_base" "$places_token")
check "an app connects after the handshakes: $got" [ "$got" = ok ]

# Pings without polls.
wait "$pings_flood"
got=$(tail -1 "$scratch/pings.out")
check "the ping flood ran: $got ($(head -c 300 "$scratch/pings.out"))" [ "$got" = ok ]
pings_peak=$(cat "$scratch/pings.peak")
check "pings: peak within $((pings_bound / mib)) MiB of the start (+$(((pings_peak - pings_start) / mib)) MiB)" \
  [ "$pings_peak" -le $((pings_start + pings_bound)) ]
# The flooding sessions end at their connect time-out (45 s).
back_within "$pings_pid" "$pings_start" 150
pings_after=$rss
check "pings: memory back within 32 MiB (+$(((pings_after - pings_start) / mib)) MiB)" \
  [ "$pings_after" -le $((pings_start + back_bound)) ]
report pings "$pings_start" "$pings_peak" "$pings_after"
got=$(node "$scripts/core.js" v4_upgrade "$pings_base" "$pings_token")
check "an app connects after the pings: $got" [ "$got" = ok ]

# Acknowledgements to an app that reads nothing. It stays connected, so the
# server must end the session itself (its ping goes unanswered) and cut the
# connection that holds what it could not write.
check "the acknowledgement flood ran ($(head -c 300 "$scratch/acks.out"))" \
  wait_for_line "$scratch/acks.out" "sent 40000" 400
acks_peak=$(cat "$scratch/acks.peak")
check "acks: peak within $((acks_bound / mib)) MiB of the start (+$(((acks_peak - acks_start) / mib)) MiB)" \
  [ "$acks_peak" -le $((acks_start + acks_bound)) ]
check "acks: the silent app's session ended" wait_for_line "$acks_log" "ping timeout" 120
# connections_to PORT: the established connections the server holds.
connections_to() { ss -Htn state established "( sport = :$1 )" | wc -l; }
acks_port=${acks_base##*:}
cut_off() {
  local i=0
  while [ $i -lt 240 ]; do
    [ "$(connections_to "$acks_port")" = 0 ] && return 0
    sleep 0.25
    i=$((i + 1))
  done
  return 1
}
check "acks: the connection of the app that reads nothing is cut" cut_off
back_within "$acks_pid" "$acks_start" 150
acks_after=$rss
check "acks: memory back within 32 MiB (+$(((acks_after - acks_start) / mib)) MiB)" \
  [ "$acks_after" -le $((acks_start + back_bound)) ]
report acks "$acks_start" "$acks_peak" "$acks_after"
kill "$acks_flood" 2>/dev/null
got=$(node "$scripts/core.js" v4_upgrade "$acks_base" "$acks_token")
check "an app connects after the acknowledgements: $got" [ "$got" = ok ]

kill "${samplers[@]}" 2>/dev/null
wait "${samplers[@]}" 2>/dev/null
finish
