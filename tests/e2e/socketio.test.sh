#!/usr/bin/env bash
# The socket.io endpoint of the real server, over TLS with its certificate
# pinned, driven by socket.io-client 4.8 and 2.5: both generations over
# polling with the upgrade, WebSocket only and polling only, with the
# "startup" payload; bad, forged and revoked tokens refused; acknowledgements
# answered once and raw writes never; 1,000 lines written in order; the
# machine's state keys; peers that stop answering pings; unknown sessions and
# big bodies of sessions that have not joined; a device revoked while its app
# is connected.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

need_node
export NODE_PATH="$E2E_DIR/node_modules" NODE_NO_WARNINGS=1
scripts=$E2E_DIR/socketio

# pair_one: the token of a device paired through the boot window of the
# server last started.
pair_one() {
  local name=$1
  curl -sk -X POST -H 'Content-Type: application/json' \
    --data "{\"deviceName\":\"$name\",\"clientUUID\":\"uuid-$name\"}" "$base/api/pair/request" | jq -r .token
}
# core CASE URL TOKEN [ARG]: one case of core.js with the certificate of
# the server at URL pinned.
core() {
  local ca=$1
  shift
  CA_FILE=$ca node "$scripts/core.js" "$@"
}

serve main --pairing-at-boot --simulated-machine
main_base=$base
main_log=$log
main_ca="$data/vantrel-cert.pem"
token=$(pair_one Phone)
check "paired ($token)" [ -n "$token" -a "$token" != null ]

# The ping cases last the ping interval plus the time-out (30 s): they run
# alongside the rest.
for c in silent_websocket silent_eio3; do
  CASE_TIMEOUT_MS=60000 node "$scripts/raw.js" "$c" "$main_base" "$token" >"$scratch/$c.out" 2>"$scratch/$c.err" &
  pids+=("$!")
  eval "ping_$c=$!"
done

for v in 4 2; do
  for t in upgrade websocket polling; do
    got=$(core "$main_ca" "v${v}_$t" "$main_base" "$token")
    check "v$v $t: $got" [ "$got" = ok ]
  done
done

# Refused tokens: not a token at all, one signed by another server, and one
# of a device that is no longer paired.
serve other --pairing-at-boot
forged=$(pair_one Phone)
other_pid=$pid
serve gone --pairing-at-boot
revoked=$(pair_one Phone)
kill -TERM "$pid"
wait "$pid"
state="$data/vantrel-core.json"
jq '.paired_devices = []' "$state" >"$state.new" && chmod 600 "$state.new" && mv "$state.new" "$state"
serve gone
gone_base=$base
gone_ca="$data/vantrel-cert.pem"
check "the revoked token is refused over HTTP" \
  [ "$(status_of -H "Authorization: Bearer $revoked" "$gone_base/api/pair/pending")" = 401 ]
check "the forged token is refused over HTTP" \
  [ "$(status_of -H "Authorization: Bearer $forged" "$main_base/api/pair/pending")" = 401 ]
for v in 4 2; do
  for t in upgrade websocket polling; do
    for bad in nonsense forged; do
      tok=$bad
      [ "$bad" = forged ] && tok=$forged
      got=$(core "$main_ca" "v${v}_refused_$t" "$main_base" "$tok")
      check "v$v $t, $bad token: $got" [ "$got" = ok ]
    done
    got=$(core "$gone_ca" "v${v}_refused_$t" "$gone_base" "$revoked")
    check "v$v $t, revoked token: $got" [ "$got" = ok ]
  done
done
# The six sessions above and the two ping cases.
apps=$(grep -cF " Phone connected (" "$main_log")
check "no refused app reached the machine ($apps apps)" [ "$apps" = 8 ]
kill -TERM "$other_pid"

# Lines in order through the simulated machine, and its state keys.
for v in 4 2; do
  got=$(core "$main_ca" "v${v}_lines" "$main_base" "$token" 1000)
  check "v$v 1000 lines: $got" [ "$got" = ok ]
done

# Requests no client sends: unknown sessions, a 10 MB body from a session
# that has not joined; the server stays well.
for c in unknown_sid big_unjoined_post; do
  got=$(node "$scripts/raw.js" "$c" "$main_base" "$token" 2>"$scratch/$c.err")
  check "$c: $got" [ "$got" = ok ]
done
got=$(core "$main_ca" v4_upgrade "$main_base" "$token")
check "apps still connect after the big body: $got" [ "$got" = ok ]

# A device revoked while its apps are connected: each is disconnected by the
# server at once, not at its next ping. The bound is the app's own: the
# disconnect comes before half the time to the ping after the revocation was
# over (the sessions are fresh, so that is more than ten seconds, where the
# disconnect takes well under one on a quiet machine).
serve revoke --pairing-at-boot
held_token=$(pair_one Tablet)
held_cases=(v4_held_upgrade v4_held_websocket v4_held_polling v2_held_upgrade v2_held_websocket v2_held_polling)
for c in "${held_cases[@]}"; do
  core "$data/vantrel-cert.pem" "$c" "$base" "$held_token" >"$scratch/$c.out" </dev/null &
  pids+=("$!")
done
for c in "${held_cases[@]}"; do check "$c open" wait_for_line "$scratch/$c.out" open 20; done
revoked_at=$(($(date +%s%N) / 1000000))
answer=$(curl -sk -w ' %{http_code}' -X DELETE -H "Authorization: Bearer $held_token" "$base/api/pair/devices/me")
check "signed out ($answer)" [ "$answer" = '{"removed":true} 200' ]
for c in "${held_cases[@]}"; do
  check "$c disconnected" wait_for_line "$scratch/$c.out" disconnect 30
  read -r _ at reason < <(grep '^disconnect' "$scratch/$c.out")
  check "$c: reason ${reason:-none}" [ "${reason:-}" = "io server disconnect" ]
  took=$((${at:-0} - revoked_at))
  # The next ping as the app counts: one interval after its last ping (or
  # its session's start) before the revocation.
  read -r last interval < <(awk -v r="$revoked_at" '$1 == "session" { i = $3 }
    ($1 == "session" || $1 == "ping") && $2 <= r { t = $2 } END { printf "%.0f %.0f\n", t, i }' "$scratch/$c.out")
  halfway=$(((last + interval - revoked_at) / 2))
  check "$c: at once, not at a ping ($took ms; the next ping was due $((halfway * 2)) ms after the revocation)" \
    [ "$interval" -gt 0 -a "$took" -lt "$halfway" ]
  echo "$c: disconnected $took ms after the revocation, its next ping due after $((halfway * 2)) ms"
done

for c in silent_websocket silent_eio3; do
  eval "wait \$ping_$c"
  got=$(cat "$scratch/$c.out")
  check "$c: $got" [ "$got" = ok ]
done
finish
