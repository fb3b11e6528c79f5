#!/usr/bin/env bash
# What becomes of a job's run when the server goes away under it, and where
# a job starts after the machine's parser was left elsewhere, each on its
# own simulated Grbl behind a pseudo-terminal:
# - SIGTERM mid-run: the machine is held before the port closes, the run is
#   in the history as interrupted when the server has stopped, and the job
#   says so after the restart;
# - kill -9 mid-run: the next start records the run the job still said was
#   running as interrupted, once;
# - a parser left in inches and relative distances: the check tells of it,
#   and the job runs in millimetres and absolute distances all the same.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node
links=()
trap 'cleanup; rm -f "${links[@]:-}"' EXIT
# simulator NAME: a simulated Grbl of its own with a record of its wire;
# sets PORT_NAME and WIRE.
simulator() {
  export PORT_NAME=/dev/ttyVantrel$1$$$RANDOM
  links+=("$PORT_NAME")
  WIRE=$scratch/$1.wire
  "$VANTREL_SIMULATOR_PTY" --link "$PORT_NAME" --log "$WIRE" >"$scratch/$1.out" &
  pids+=($!)
  check "the simulator $1 is up" wait_for_line "$scratch/$1.out" /dev/pts/ 30
}
# stopped PID SECONDS: true once the process has ended.
stopped() {
  local i=0
  while kill -0 "$1" 2>/dev/null; do
    [ $i -ge $(($2 * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
}
# run_state HOME ID: the served job's run as its file keeps it.
run_state() {
  jq -c '.run | [.state, .reason, .machineLost]' "$scratch/$1/Library/Application Support/Vantrel/jobs/$2.json" 2>/dev/null
}
records() { history_of | jq -c '[.jobs[].outcome]'; }
if [ ! -w /dev ]; then
  echo "the virtual serial port is a link in /dev, which this user cannot write" >&2
  exit 1
fi

# Few slow moves: all of them fit in the machine's buffers at once, and the
# run lasts well over a minute.
slow=$'G21\nG90\nG1 X2 F5\nG1 Y2\nG1 X0\nG1 Y0'

# SIGTERM mid-run.
simulator Term
macro_config term slow-1 slow "$slow"
serve term --pairing-at-boot
pair_phone
got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/running.js" "$base" "$token" slow-1)
id=$(jq -r .id <<<"$got" 2>/dev/null)
check "the job runs: $got" [ -n "$id" -a "$id" != null ]
kill -TERM "$pid"
check "the server stops after SIGTERM" stopped "$pid" 60
wait "$pid"
check "with status 0" [ $? = 0 ]
# The hold is the last thing the machine got: no program line after it.
check "the machine was held before its port closed" grep -q ' host !$' "$WIRE"
check "and was sent nothing after the hold" \
  [ -z "$(sed -n '/ host !$/,$p' "$WIRE" | grep ' host G')" ]
check "the run was recorded before the server ended" grep -qF "recorded the job" "$log"
check "the job says its run was interrupted ($(run_state term "$id"))" \
  [ "$(run_state term "$id")" = '["interrupted","disconnected",true]' ]
serve term
check "after the restart the history holds the run once, interrupted ($(records))" \
  [ "$(records)" = '["disconnected"]' ]
check "and the job still says interrupted" [ "$(run_state term "$id")" = '["interrupted","disconnected",true]' ]
kill -TERM "$pid"
stopped "$pid" 60

# kill -9 mid-run.
simulator Kill
macro_config kill slow-1 slow "$slow"
serve kill --pairing-at-boot
pair_phone
got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/running.js" "$base" "$token" slow-1)
id=$(jq -r .id <<<"$got" 2>/dev/null)
check "the job runs: $got" [ -n "$id" -a "$id" != null ]
kill -9 "$pid"
stopped "$pid" 30
check "the killed server left the job running ($(run_state kill "$id"))" \
  [ "$(run_state kill "$id" | jq -r '.[0]')" = running ]
serve kill
check "the next start says the run was interrupted ($(run_state kill "$id"))" \
  [ "$(run_state kill "$id")" = '["interrupted","disconnected",true]' ]
check "and records it ($(records))" [ "$(records)" = '["disconnected"]' ]
record=$(history_of | jq -c '.jobs[0]')
check "with the job's program ($record)" [ "$(jq -r .programLines <<<"$record")" = 6 ]
kill -TERM "$pid"
stopped "$pid" 60
serve kill
check "a further start records nothing more ($(records))" [ "$(records)" = '["disconnected"]' ]
kill -TERM "$pid"
stopped "$pid" 60

# A parser left in G20 G91; the program names neither.
simulator Modes
macro_config modes move-1 move $'G1 X2 Y1 F600'
serve modes --pairing-at-boot
pair_phone
got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/modes.js" "$base" "$token" move-1)
check "the job ran: $got" [ "${got:0:1}" = "{" ]
check "the check told of the modes left ($(jq -c .warning <<<"$got" 2>/dev/null))" \
  [ "$(jq -c '.warning | [.words, .powerOn]' <<<"$got" 2>/dev/null)" = '[["G20","G91"],["G21","G90"]]' ]
check "the power-on modes went to the machine before the program" \
  [ "$(grep -o ' host \(G0 G54 G17 G21 G90 G94\|G1 X2 Y1 F600\)$' "$WIRE" | tr '\n' '|')" \
    = ' host G0 G54 G17 G21 G90 G94| host G1 X2 Y1 F600|' ]
check "the job moved in millimetres to absolute X2 Y1 ($(jq -c .wpos <<<"$got" 2>/dev/null))" \
  [ "$(jq -c '.wpos | [(.x | tonumber), (.y | tonumber)]' <<<"$got" 2>/dev/null)" = '[2,1]' ]
finish
