#!/usr/bin/env bash
# Driver mode with a stand-in driver that fails: one that exits at once is
# started again after 2, 4, 8 and 16 s, one that ran a while after 2 s; one that never becomes healthy is
# given up after its readiness time; one that stops answering is degraded
# and then restarted; one that ignores its input closing is killed, at a
# restart and at the server's stop; a port held by another process is sent
# no key, no registry and no token. After every fault no driver process is
# left over, not even as a zombie.
# It waits out the back-offs and readiness times of the server, more than a
# minute and a half in all.
# ctest-cost: 2000
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/driver/lib.sh"

# timings READY DEGRADED RESTART GRACE (ms): the supervisor's durations with
# the standard back-off (2 s doubling to 30 s, a stable run after 60 s) and a
# 200 ms probe period.
timings() { printf '2000,30000,60000,%s,%s,%s,200,%s' "$@"; }

# log_time N TEXT: the time in seconds of the Nth log record holding TEXT.
log_time() {
  local line
  line=$(grep -F -- "$2" "$log" | sed -n "$1p")
  [ -n "$line" ] && date -d "${line%%Z *}Z" +%s.%N
}
# later_by A B SECONDS: B is at least SECONDS after A.
later_by() { awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { exit !(a != "" && b != "" && b - a >= s) }'; }

# ---- A driver that exits at once.
rec=$scratch/exit.jsonl
records+=("$rec")
serve exit --machine driver --driver "$(standin_cmd "$rec" --exit-after=0 --exit-code=3)" \
  --driver-timings "$(timings 45000 20000 60000 5000)"
check "exit: the fourth back-off is 16 s" wait_until 180 grep -q 'machine driver restarting in 16s' "$log"
check "exit: back-offs of 2, 4, 8, 16 s" [ "$(grep -o 'machine driver restarting in [0-9]*s' "$log" | head -4 | awk '{print $NF}' | paste -sd' ')" = "2s 4s 8s 16s" ]
check "exit: the exit status is logged" [ "$(grep -c 'machine driver exited: exit status: 3$' "$log")" -ge 4 ]
for i in 1 2 3; do
  delay=$((1 << i))
  check "exit: start $((i + 1)) waits its ${delay} s" later_by "$(log_time 1 "machine driver restarting in ${delay}s")" \
    "$(log_time $((i + 1)) 'machine driver started (pid')" $delay
done
check "exit: health says restarting" wait_until 30 health_is restarting
check "exit: never running" bash -c "! grep -q 'machine driver ready' '$log'"
check "exit: exited drivers are reaped" wait_until 10 only_last_runs "$rec"
stop_server exit "$rec"

# ---- A driver that exits after running longer than the stable time: its
# back-off starts over at 2 s each time.
rec=$scratch/stable.jsonl
records+=("$rec")
serve stable --machine driver --driver "$(standin_cmd "$rec" --exit-after=4 --exit-code=0)" \
  --driver-timings "2000,30000,3000,45000,20000,60000,200,5000"
check "stable: three runs" wait_until 120 bash -c "[ \$(grep -c 'machine driver exited: exit status: 0\$' '$log') -ge 3 ]"
check "stable: each back-off is 2 s" [ "$(grep -o 'machine driver restarting in [0-9]*s' "$log" | head -3 | awk '{print $NF}' | paste -sd' ')" = "2s 2s 2s" ]
check "stable: ready each time" [ "$(grep -c 'machine driver ready' "$log")" -ge 3 ]
check "stable: exited drivers are reaped" wait_until 10 only_last_runs "$rec"
stop_server stable "$rec"
check "stable: every end is told as an exit with its status" [ "$(grep -c 'machine driver restarting in' "$log")" = \
  "$(grep -c 'machine driver exited: exit status: 0$' "$log")" ]
check "stable: no exit is taken for a closed channel" bash -c "! grep -q 'closed its channel' '$log'"

# ---- A driver that answers its probe with "starting" only.
rec=$scratch/never.jsonl
records+=("$rec")
serve never --machine driver --driver "$(standin_cmd "$rec" --never-healthy)" \
  --driver-timings "$(timings 3000 20000 60000 5000)"
check "never: health says starting" wait_until 60 health_is starting
check "never: given up" wait_until 60 grep -q 'machine driver not ready after 3s' "$log"
check "never: not before 3 s" later_by "$(log_time 1 'machine driver started (pid')" \
  "$(log_time 1 'machine driver not ready after 3s')" 3
check "never: then the back-off" grep -q 'machine driver restarting in 2s' "$log"
check "never: started again" wait_until 60 at_least_starts "$rec" 2
first=$(start_field "$rec" 1 .pid)
check "never: stopped by its input closing" recorded "$rec" ".pid == $first and .stdin_closed"
check "never: the stopped driver is reaped" wait_until 10 only_last_runs "$rec"
stop_server never "$rec"

# ---- A driver that stops answering after five probes.
rec=$scratch/quiet.jsonl
records+=("$rec")
serve quiet --machine driver --driver "$(standin_cmd "$rec" --quiet-after=5)" \
  --driver-timings "$(timings 60000 1500 8000 5000)"
check "quiet: health says running" wait_until 90 health_is running
check "quiet: then degraded" wait_until 60 health_is degraded
check "quiet: then not answering" wait_until 60 grep -q 'machine driver stopped answering' "$log"
check "quiet: not before 8 s" later_by "$(log_time 1 'machine driver ready')" \
  "$(log_time 1 'machine driver stopped answering')" 8
check "quiet: started again" wait_until 60 at_least_starts "$rec" 2
first=$(start_field "$rec" 1 .pid)
check "quiet: stopped by its input closing" recorded "$rec" ".pid == $first and .stdin_closed"
check "quiet: the stopped driver is reaped" wait_until 10 only_last_runs "$rec"
stop_server quiet "$rec"

# ---- A driver that ignores its input closing and SIGTERM: killed at the
# restart after a refusal, and at the server's stop.
rec=$scratch/stubborn.jsonl
records+=("$rec")
serve stubborn --machine driver --driver "$(standin_cmd "$rec" --ignore-stdin --protocol=2)" \
  --driver-timings "$(timings 60000 20000 60000 3000)"
check "stubborn: killed at the restart" wait_until 90 grep -q 'machine driver did not exit in 3s, killing it' "$log"
check "stubborn: started again" wait_until 60 at_least_starts "$rec" 2
first=$(start_field "$rec" 1 .pid)
check "stubborn: it saw its input close" recorded "$rec" ".pid == $first and .stdin_closed"
check "stubborn: the killed driver is reaped" wait_until 10 only_last_runs "$rec"
stop_server stubborn "$rec"

rec=$scratch/stubborn2.jsonl
records+=("$rec")
serve stubborn2 --machine driver --driver "$(standin_cmd "$rec" --ignore-stdin)" \
  --driver-timings "$(timings 60000 20000 60000 3000)"
check "stubborn2: health says running" wait_until 90 health_is running
stop_server stubborn2 "$rec"
check "stubborn2: killed at the stop" grep -q 'machine driver did not exit in 3s, killing it' "$log"
check "stubborn2: after its grace" later_by "$(log_time 1 'stopping the machine driver')" \
  "$(log_time 1 'killing it')" 3
check "stubborn2: it saw its input close" recorded "$rec" .stdin_closed

# ---- The driver's port held by a listener of another process group.
rec=$scratch/foreign.jsonl
records+=("$rec")
serve foreign --machine driver --driver "$(standin_cmd "$rec" --foreign-port)" \
  --driver-timings "$(timings 4000 20000 60000 5000)"
check "foreign: the listener is up" wait_until 60 recorded "$rec" .foreign_listening
fport=$(start_field "$rec" 1 '.start.argv[-1]')
check "foreign: the port is named" wait_until 60 grep -q "port $fport is held by a process other than the machine driver" "$log"
pair_phone
curl -sk -o /dev/null -H "Authorization: Bearer $token" "$base/api/echo/x"
curl -sk -o /dev/null -H "Authorization: Bearer $token" "$base/socket.io/?EIO=4&transport=polling"
check "foreign: given up" wait_until 60 grep -q 'machine driver not ready after 4s' "$log"
check "foreign: started again" wait_until 60 at_least_starts "$rec" 2
check "foreign: never running" bash -c "! grep -q 'machine driver ready' '$log'"
check "foreign: the listener was probed" at_least "$rec" .foreign 1
check "foreign: only probes went there" [ "$(count_of "$rec" '.foreign and (.foreign.method != "GET" or .foreign.url != "/api/health")')" = 0 ]
key=$(start_field "$rec" 1 .start.env.VANTREL_DRIVER_KEY)
check "foreign: no key went there" bash -c "! jq -c 'select(.foreign)' '$rec' | grep -qF '$key'"
check "foreign: no token went there" bash -c "! jq -c 'select(.foreign)' '$rec' | grep -qF '$token'"
check "foreign: earlier drivers and listeners are gone" wait_until 10 only_last_runs "$rec"
stop_server foreign "$rec"

finish
