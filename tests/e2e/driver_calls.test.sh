#!/usr/bin/env bash
# Driver mode: the job events of the stand-in driver come back to it as
# "broadcast" calls, also those it sends right after it connects, while the
# server is still starting. A driver that answers "unknown_command" tells its apps
# itself and is called again for the next event; a driver that answers too
# late or not at all costs one warning per event and nothing else.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/driver/lib.sh"
easy=2000,30000,60000,60000,20000,60000,200,5000
cat >"$scratch/two.script" <<'EOS'
{"event":"job.paused","data":{"port":"/dev/a","reason":"m0"}}
{"sleep":500}
{"event":"job.completed","data":{"port":"/dev/a"}}
EOS

rec=$scratch/unknown.jsonl
records+=("$rec")
serve unknown --machine driver --driver "$(standin_cmd "$rec" --unknown-broadcast --script="$scratch/two.script")" \
  --driver-timings $easy
check "unknown: both events are called" wait_until 90 at_least "$rec" '.request.command == "broadcast"' 2
check "unknown: taken as the driver's own business" wait_until 30 bash -c \
  "[ \$(grep -c 'DEBUG jobs: this driver tells the apps job events itself\$' '$log') = 2 ]"
check "unknown: no warning" bash -c "! grep -q 'cannot tell the apps a job event' '$log'"
check "unknown: still running" health_is running
stop_server unknown "$rec"

# Too late (after the call's 5 s) and never: the same for the server.
for case in late:--answer-delay=7000 silent:--silent; do
  name=${case%%:*} late=${case#*:}
  rec=$scratch/$name.jsonl
  records+=("$rec")
  serve "$name" --machine driver --driver "$(standin_cmd "$rec" "$late" --script="$scratch/two.script")" \
    --driver-timings $easy
  check "$name: both events are called" wait_until 90 at_least "$rec" '.request.command == "broadcast"' 2
  check "$name: each call times out" wait_until 60 bash -c \
    "[ \$(grep -c 'WARN jobs: cannot tell the apps a job event: the machine driver did not answer in time\$' '$log') = 2 ]"
  check "$name: the calls came one after the other" gaps_at_least "$rec" '.request' 4.5
  check "$name: still running" health_is running
  check "$name: still one driver" [ "$(starts "$rec")" = 1 ]
  stop_server "$name" "$rec"
done

finish
