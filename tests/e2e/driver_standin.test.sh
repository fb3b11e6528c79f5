#!/usr/bin/env bash
# Driver mode with the stand-in driver (driver/standin.js): the server starts
# it with its exact command line and environment, welcomes it, shows it
# running, passes its log lines on, turns its job events into app events that
# go back to it as "broadcast" calls for its apps, tells it the paired
# devices (again after a refusal and after each start), refuses a driver of
# another protocol and starts it again, and leaves no process behind.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/driver/lib.sh"
# The supervisor's durations in ms (back-off base and cap, stable run,
# readiness, degraded, restart, probe period, stop grace): a working driver
# on a busy machine is given a minute to answer.
easy=2000,30000,60000,60000,20000,60000,200,5000
hex() { od -An -tx1 | tr -d ' \n'; }

# ---- A working driver: what it is given, its channel, its events.
rec=$scratch/ok.jsonl
records+=("$rec")
cat >"$scratch/ok.script" <<'EOF'
{"log":"before the events"}
{"logHex":"ff206e6f74207574662d38fe"}
{"await":"app"}
{"event":"controller.state","data":{"port":"/dev/a","controllerType":"Grbl","state":{"x":1}}}
{"log":"between the events"}
{"event":"job.paused","data":{"port":"/dev/a","reason":"m0"}}
{"event":"port.opened","data":{"port":"bad","controllerType":5}}
{"event":"job.completed","data":{"port":"/dev/a","name":"part.nc"}}
EOF
# The server's own environment is passed on whole, with the three
# variables of the driver set over whatever it held.
export STANDIN_MARK=inherited VANTREL_DRIVER_KEY=stale VANTREL_SERVER_VERSION=9 FORCE_COLOR=1
serve ok --machine driver --driver "$(standin_cmd "$rec" --script="$scratch/ok.script" --bad-snapshot --flood=3000)" \
  --driver-timings $easy
unset STANDIN_MARK VANTREL_DRIVER_KEY VANTREL_SERVER_VERSION FORCE_COLOR
check "ok: health says running" wait_until 90 health_is running
dport=$(start_field "$rec" 1 '.start.argv[-1]')
dpid=$(start_field "$rec" 1 .pid)
check "ok: the port is decimal ($dport)" matches "$dport" '^[1-9][0-9]*$'
check "ok: exact command line" [ "$(start_field "$rec" 1 '.start.argv | join(" ")')" = \
  "--record=$rec --script=$scratch/ok.script --bad-snapshot --flood=3000 --config $data/.cncrc -vv --port $dport" ]
check "ok: the start names the pid and port" grep -q "machine driver started (pid $dpid) on 127.0.0.1:$dport\$" "$log"
key=$(start_field "$rec" 1 .start.env.VANTREL_DRIVER_KEY)
check "ok: a 64-hex key" matches "$key" '^[0-9a-f]{64}$'
check "ok: server version" [ "$(start_field "$rec" 1 .start.env.VANTREL_SERVER_VERSION)" = 0.6.0 ]
check "ok: no colour" [ "$(start_field "$rec" 1 .start.env.FORCE_COLOR)" = 0 ]
check "ok: the environment is inherited" [ "$(start_field "$rec" 1 .start.env.STANDIN_MARK)" = inherited ]
check "ok: the same search path" [ "$(start_field "$rec" 1 .start.env.PATH)" = "$PATH" ]
check "ok: the server's working directory" [ "$(start_field "$rec" 1 .start.cwd)" = "$PWD" ]
check "ok: the server is its parent" [ "$(start_field "$rec" 1 .start.ppid)" = "$pid" ]
# Running is told by the health probes, which do not wait for the channel.
check "ok: the welcome reached the driver" wait_until 60 recorded "$rec" .welcomeHex
welcome=$(jq -r 'select(.welcomeHex) | .welcomeHex' "$rec" | head -1)
check "ok: the welcome line byte for byte" [ "$welcome" = "$(printf '\x1e{"type":"welcome","protocol":1,"core":"0.6.0"}\n' | hex)" ]
# The driver's lines are logged as the server reads them, the last ones
# only after its flood of events: each is waited for.
check "ok: output log text" wait_until 60 grep -q 'INFO driver: standin says hello$' "$log"
check "ok: output text that is not UTF-8" wait_until 60 grep -q 'INFO driver: <log line that is not UTF-8>$' "$log"
check "ok: error text without its CR" wait_until 60 grep -q 'WARN driver: standin stderr crlf$' "$log"
check "ok: a blank error line" wait_until 60 grep -q 'WARN driver: $' "$log"
check "ok: an error line that is not UTF-8" wait_until 60 grep -q 'WARN driver: st.' "$log"
check "ok: a snapshot without ports is unreadable" \
  wait_until 60 grep -q 'unreadable snapshot from the machine driver: missing field `ports`' "$log"
check "ok: the next snapshot connects" wait_until 60 grep -q 'machine driver standin 1.0 connected (driver protocol 1)' "$log"
check "ok: the key is not logged" bash -c "! grep -qF '$key' '$log'"
check "ok: the flood went out" wait_until 60 recorded "$rec" .flooded

# The stand-in's own routes, which the apps' requests reach it by.
d=http://127.0.0.1:$dport
echo_of=$(curl -s -X POST -H 'X-Probe: one' --data 'a body' "$d/api/echo/x?a=1&b=2")
check "ok: the echo route ($echo_of)" [ "$(printf '%s' "$echo_of" | jq -c '[.method, .path, .query, .headers["x-probe"], .body]')" = \
  '["POST","/api/echo/x","a=1&b=2","one","a body"]' ]
check "ok: the streaming echo" [ "$(curl -s -X PUT --data 'streamed back' "$d/api/echo/stream")" = 'streamed back' ]
check "ok: the slow echo" [ "$(curl -s "$d/api/echo/slow?ms=300&c=d" | jq -r .query)" = 'ms=300&c=d' ]
check "ok: the root" [ "$(curl -s "$d/")" = 'vantrel stand-in driver' ]

# The device registry reaches the driver with the key and without push
# registrations; an idle server sends nothing more.
pair_phone
answer=$(curl -sk -w ' %{http_code}' -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{"token":"abcdef0123456789abcdef0123456789","environment":"sandbox"}' "$base/api/pair/devices/me/push")
check "ok: push registered ($answer)" [ "${answer##* }" = 200 ]
check "ok: the state holds a push registration" \
  jq -e '.paired_devices[0] | has("push") or has("push_token")' "$data/vantrel-core.json" >/dev/null
check "ok: the registry names the phone" wait_until 30 recorded "$rec" \
  '.registry and .registry.turnedAway == null and ((.registry.doc.devices // []) | map(.device_name) | index("Phone"))'
reg=$(jq -c 'select(.registry)' "$rec" | tail -1)
check "ok: registry sent with the key" [ "$(printf '%s' "$reg" | jq -r '.registry.headers["x-vantrel-core-key"]')" = "$key" ]
check "ok: registry sent as JSON" [ "$(printf '%s' "$reg" | jq -r '.registry.headers["content-type"]')" = application/json ]
check "ok: the document's members in order" matches "$(printf '%s' "$reg" | jq -r .registry.body)" \
  '^\{"devices":\[\{"device_id":"[^"]*","device_name":"Phone","fingerprint":.*\],"pending":(null|\{.*\})\}$'
check "ok: no push keys" [ "$(printf '%s' "$reg" | jq -r \
  '.registry.doc.devices | map(has("push") or has("push_token") or has("push_environment") or has("activity")) | any')" = false ]
check "ok: the registry always had the key" [ "$(count_of "$rec" '.registry.turnedAway == "key"')" = 0 ]
check "ok: the deliveries settle" wait_until 60 quiet_for "$rec" .registry 2
puts=$(count_of "$rec" .registry)
sleep 3
check "ok: an idle server sends no registry" [ "$(count_of "$rec" .registry)" = "$puts" ]

# An app of the driver gets the job events, and only those, as app events;
# they reach the driver as "broadcast" calls. The app talks to the driver's
# own port: the test knows it from the record.
: >"$scratch/app.out"
node "$E2E_DIR/driver/app_events.js" "http://127.0.0.1:$dport" "$token" 2 >"$scratch/app.out" 2>&1 &
app=$!
pids+=("$app")
check "ok: the app is done" wait_until 120 grep -qx ok "$scratch/app.out"
wait "$app"
events=$(grep '^\[' "$scratch/app.out")
check "ok: the app got paused, then completed ($events)" [ "$(printf '%s' "$events" | jq -c 'map([.event, .port])')" = \
  '[["paused","/dev/a"],["completed","/dev/a"]]' ]
check "ok: app events have a title and body" [ "$(printf '%s' "$events" | jq 'map(.title != "" and .body != "") | all')" = true ]
check "ok: the app's event was echoed with its ack" grep -qxF 'ack {"event":"standin:echo","args":[1,{"a":2}]}' "$scratch/app.out"
check "ok: the handshake was recorded with the token" recorded "$rec" ".socket.query.token == \"$token\""
calls=$(jq -c 'select(.request) | .request' "$rec")
check "ok: one broadcast call per job event ($calls)" [ "$(printf '%s\n' "$calls" | jq -s -c 'map([.command, .args.event])')" = \
  '[["broadcast","job:event"],["broadcast","job:event"]]' ]
check "ok: the calls carry the app events" [ "$(printf '%s\n' "$calls" | jq -s -c 'map(.args.data)')" = "$(printf '%s' "$events" | jq -c .)" ]
check "ok: call ids follow each other" [ "$(printf '%s\n' "$calls" | jq -s '.[1].id - .[0].id')" = 1 ]
check "ok: a malformed event is ignored" grep -q 'ignoring machine driver event port.opened: ' "$log"
check "ok: the app events are logged" grep -q 'job paused on /dev/a' "$log"
check "ok: still one driver" [ "$(starts "$rec")" = 1 ]
stop_server ok "$rec"
check "ok: the driver was stopped by its input closing" recorded "$rec" .stdin_closed
check "ok: nothing was killed" bash -c "! grep -q 'killing it' '$log'"

# ---- A driver that turns the registry away three times and exits once it
# has it: it is sent again every second, and each new driver gets it again.
# The key is new for this server but the same for all its drivers.
rec=$scratch/again.jsonl
records+=("$rec")
mkdir -p "$scratch/watch"
serve again --machine driver --controller Grbl --watch-directory "$scratch/watch" \
  --driver "$(standin_cmd "$rec" --registry-401=3 --exit-when-registered)" --driver-timings $easy
check "again: health says running" wait_until 90 health_is running
dport=$(start_field "$rec" 1 '.start.argv[-1]')
check "again: command line with controller and folder" [ "$(start_field "$rec" 1 '.start.argv | join(" ")')" = \
  "--record=$rec --registry-401=3 --exit-when-registered --config $data/.cncrc --controller Grbl --watch-directory $scratch/watch -vv --port $dport" ]
key2=$(start_field "$rec" 1 .start.env.VANTREL_DRIVER_KEY)
check "again: a 64-hex key" matches "$key2" '^[0-9a-f]{64}$'
check "again: a new key for a new server" [ "$key2" != "$key" ]
pair_phone
check "again: taken by a second driver" wait_until 120 bash -c \
  "[ \$(jq -r 'select(.registry and .registry.turnedAway == null) | .pid' '$rec' | sort -u | wc -l) -ge 2 ]"
first=$(start_field "$rec" 1 .pid)
check "again: turned away three times" [ "$(count_of "$rec" ".pid == $first and .registry.turnedAway == \"switch\"")" = 3 ]
check "again: then taken" at_least "$rec" ".pid == $first and .registry and .registry.turnedAway == null" 1
check "again: sent again a second later each time" gaps_at_least "$rec" ".pid == $first and .registry" 0.9
check "again: the refusal is logged" grep -q 'driver did not take the device registry yet: driver answered 401 Unauthorized' "$log"
check "again: the same key for the next driver" [ "$(start_field "$rec" 2 .start.env.VANTREL_DRIVER_KEY)" = "$key2" ]
check "again: the registry carries the same key" [ "$(jq -r 'select(.registry) | .registry.headers["x-vantrel-core-key"]' "$rec" | sort -u)" = "$key2" ]
check "again: exited drivers are reaped" wait_until 10 only_last_runs "$rec"
stop_server again "$rec"

# ---- A driver of another protocol is refused, stopped and started again.
rec=$scratch/proto.jsonl
records+=("$rec")
serve proto --machine driver --driver "$(standin_cmd "$rec" --protocol=2)" --driver-timings $easy
reason='the core speaks driver protocol 1, driver standin 1.0 speaks 2: install matching versions'
check "proto: refusal logged" wait_until 90 grep -qF "machine driver refused: $reason" "$log"
check "proto: the refused line" wait_until 30 recorded "$rec" .refusedHex
check "proto: the refused line byte for byte" [ "$(jq -r 'select(.refusedHex) | .refusedHex' "$rec" | head -1)" = \
  "$(printf '\x1e{"type":"refused","protocol":1,"reason":"%s"}\n' "$reason" | hex)" ]
check "proto: started again" wait_until 90 at_least_starts "$rec" 2
first=$(start_field "$rec" 1 .pid)
check "proto: the refused driver was stopped by its input closing" recorded "$rec" ".pid == $first and .stdin_closed"
check "proto: never running" bash -c "[ \"\$(curl -sk '$base/api/health' | jq -r .driver)\" != running ]"
check "proto: refused drivers are reaped" wait_until 10 only_last_runs "$rec"
stop_server proto "$rec"

finish
