#!/usr/bin/env bash
# Driver mode: the server starts the machine driver program with its
# arguments, key and environment, answers its hello, shows it in the health
# reply, restarts it with a back-off when it fails or is refused, tells it
# the paired devices again after each start, and leaves no process behind.
# The driver is the small test driver of the supervisor's unit tests.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
py=$(command -v /usr/bin/python3 || command -v python3)
fake="$E2E_DIR/../../server/driver/testdata/fake_driver.py"
# Shortened supervisor timings, in milliseconds: back-off base and cap,
# stable run, readiness, degraded, restart, probe period, stop grace.
quick=1000,4000,60000,20000,1000,3000,200,3000

# health_driver: the "driver" member of the health reply.
health_driver() { curl -sk "$base/api/health" | jq -r .driver; }

# wait_until SECONDS COMMAND...: true once the command succeeds.
wait_until() {
  local limit=$1 i=0
  shift
  while ! "$@"; do
    [ $i -ge $((limit * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
}

# no_driver_left RECORD: no driver process that RECORD names still runs.
no_driver_left() {
  local p
  for p in $(jq -r 'select(.pid) | .pid' "$1"); do
    if [ -r /proc/$p/stat ] && [ "$(awk '{print $3}' /proc/$p/stat)" != Z ]; then return 1; fi
  done
  return 0
}

stop_server() {
  kill -TERM "$pid"
  wait "$pid"
  check "$1: exits 0 ($?)" [ $? = 0 ]
}

# A driver that works.
rec=$scratch/ok.jsonl
serve ok --machine driver --driver "$py '$fake' --mode=ok --record=$rec" --driver-timings $quick
check "health says running" wait_until 30 bash -c "[ \"\$(curl -sk '$base/api/health' | jq -r .driver)\" = running ]"
start=$(jq -c 'select(.pid)' "$rec" | head -1)
argv=$(printf '%s' "$start" | jq -r '.argv | join(" ")')
dport=$(printf '%s' "$start" | jq -r '.argv[-1]')
check "argv ($argv)" [ "$argv" = "--mode=ok --record=$rec --config $data/.cncrc -vv --port $dport" ]
key=$(printf '%s' "$start" | jq -r .key)
check "a 64-hex key" matches "$key" '^[0-9a-f]{64}$'
check "server version" [ "$(printf '%s' "$start" | jq -r .version)" = 0.6.0 ]
check "no colour" [ "$(printf '%s' "$start" | jq -r .color)" = 0 ]
welcome=$(jq -r 'select(.welcome) | .welcome' "$rec" | head -1)
check "welcome line" [ "$welcome" = "$(printf '\x1e{"type":"welcome","protocol":1,"core":"0.6.0"}')" ]
check "key not in the log" bash -c "! grep -q '$key' '$log'"
check "driver log text logged" grep -q 'driver: a log line between messages' "$log"
check "driver standard error logged" grep -q 'WARN driver: stderr line$' "$log"

# The registry reaches the driver with the key, without push registrations.
pair_phone
reg_answer=$(curl -sk -w ' %{http_code}' -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{"token":"abcdef0123456789abcdef0123456789","environment":"sandbox"}' "$base/api/pair/devices/me/push")
check "push registered ($reg_answer)" [ "${reg_answer##* }" = 200 ]
check "the state holds a push registration" bash -c "jq -e '.paired_devices[0] | has(\"push\") or has(\"push_token\")' '$data/vantrel-core.json' >/dev/null"
check "registry delivered" wait_until 20 bash -c "jq -e 'select(.registry) | select(.registry | contains(\"Phone\"))' '$rec' >/dev/null"
sleep 1  # the push registration's own delivery
reg=$(jq -c 'select(.registry)' "$rec" | tail -1)
check "registry key" [ "$(printf '%s' "$reg" | jq -r .key)" = "$key" ]
check "registry path" [ "$(printf '%s' "$reg" | jq -r .path)" = /internal/pairing ]
doc=$(printf '%s' "$reg" | jq -r .registry)
check "registry document ($doc)" [ "$(printf '%s' "$doc" | jq -r '.devices[0].device_name')" = Phone ]
check "no push keys" [ "$(printf '%s' "$doc" | jq -r '.devices[0] | has("push") or has("push_token") or has("activity")')" = false ]
sleep 1
puts=$(jq -c 'select(.registry)' "$rec" | wc -l)
sleep 2
check "an idle server sends nothing more" [ "$(jq -c 'select(.registry)' "$rec" | wc -l)" = "$puts" ]
stop_server ok
check "ok: no driver left" no_driver_left "$rec"

# A refused registry is sent again a second later; a driver that restarts
# gets it again.
rec=$scratch/again.jsonl
serve again --machine driver --driver "$py '$fake' --mode=ok --registry-401=1 --exit-after=4 --record=$rec" --driver-timings $quick
pair_phone
check "registry retried after a 401" wait_until 30 bash -c "[ \$(jq -c 'select(.registry and (.turned_away | not))' '$rec' | wc -l) -ge 1 ]"
check "a new driver run gets it again" wait_until 40 bash -c "[ \$(jq -r 'select(.registry and (.turned_away | not)) | .driver' '$rec' | sort -u | wc -l) -ge 2 ]"
stop_server again
check "again: no driver left" no_driver_left "$rec"

# A driver of another protocol is refused, stopped and started again.
rec=$scratch/proto.jsonl
serve proto --machine driver --driver "$py '$fake' --mode=ok --protocol=2 --record=$rec" --driver-timings $quick
check "refusal logged" wait_until 30 grep -q 'machine driver refused: the core speaks driver protocol 1, driver fake 1.0 speaks 2: install matching versions' "$log"
check "refused line" wait_until 10 bash -c "jq -e 'select(.refused)' '$rec' >/dev/null"
check "restarted" wait_until 30 bash -c "[ \$(jq -c 'select(.pid)' '$rec' | wc -l) -ge 2 ]"
stop_server proto
check "proto: no driver left" no_driver_left "$rec"

# A driver that exits at once: restarted after 1, 2, 4, then 4 s.
rec=$scratch/exit.jsonl
serve exit --machine driver --driver "$py '$fake' --mode=exit_at_once --record=$rec" --driver-timings $quick
check "back-off doubles" wait_until 60 grep -q 'machine driver restarting in 4s' "$log"
check "back-off began at 1s" grep -q 'machine driver restarting in 1s' "$log"
check "then 2s" grep -q 'machine driver restarting in 2s' "$log"
check "health not running" [ "$(health_driver)" != running ]
stop_server exit

# A driver that ignores its input closing and SIGTERM is killed at the stop.
rec=$scratch/stubborn.jsonl
serve stubborn --machine driver --driver "$py '$fake' --mode=ignore_stdin --record=$rec" --driver-timings $quick
check "stubborn runs" wait_until 30 bash -c "[ \"\$(curl -sk '$base/api/health' | jq -r .driver)\" = running ]"
stop_server stubborn
check "killing it" grep -q 'machine driver did not exit in 3s, killing it' "$log"
check "stubborn: no driver left" no_driver_left "$rec"

# A port held by another process: no key, no registry goes there.
rec=$scratch/foreign.jsonl
serve foreign --machine driver --driver "$py '$fake' --mode=foreign_port --record=$rec" --driver-timings 1000,4000,60000,3000,1000,3000,200,3000
pair_phone
check "the port is named" wait_until 30 grep -q 'port [0-9]* is held by a process other than the machine driver' "$log"
check "never running" [ "$(health_driver)" != running ]
check "nothing sent to the port" bash -c "! jq -e 'select(.registry)' '$rec' >/dev/null"
stop_server foreign
check "foreign: no driver left" no_driver_left "$rec"

finish
