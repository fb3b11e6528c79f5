#!/usr/bin/env bash
# A job on the simulated Grbl behind a pseudo-terminal, offered as a virtual
# serial port through a link in /dev, and the machine's process killed
# mid-run: the requests the app made meanwhile are all answered, the job
# says its run was interrupted by the lost connection, and the history
# records the run as "disconnected". A second simulated machine goes away
# while requests wait for its answer: each is answered.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node
start_pty_simulator Lost
# A second machine, idle, for the requests that wait on it when it is lost.
export SPARE_PORT=${PORT_NAME}s
trap 'cleanup; rm -f "$PORT_NAME" "$SPARE_PORT"' EXIT
"$VANTREL_SIMULATOR_PTY" --link "$SPARE_PORT" >"$scratch/spare.out" &
spare=$!
pids+=("$spare")
check "the second simulator is up" wait_for_line "$scratch/spare.out" /dev/pts/ 30
export SPARE_PID=$spare

# Few slow moves: all of them fit in the machine's buffers at once, and the
# run lasts well over a minute.
program=$'G21\nG90\nG1 X2 F5\nG1 Y2\nG1 X0\nG1 Y0'
macro_config main slow-1 slow "$program"
serve main --pairing-at-boot
pair_phone

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/lost.js" "$base" "$token" slow-1)
check "the machine went away mid-run: $got" [ "${got:0:1}" = "{" ]
run=$(jq -c .run <<<"$got" 2>/dev/null)
check "the run was interrupted by the lost machine ($run)" \
  [ "$(jq -c '[.state, .reason, .machineLost, (.endedAt | type)]' <<<"$run" 2>/dev/null)" \
    = '["interrupted","disconnected",true,"number"]' ]
check "the port loss was logged" grep -qF "lost $PORT_NAME" "$log"
check "the requests that waited for the second machine were told it went away ($(jq -c .waiting <<<"$got" 2>/dev/null))" \
  [ "$(jq -c '.waiting | map(.[0])' <<<"$got" 2>/dev/null)" \
    = '["The machine was disconnected.","The machine was disconnected."]' ]

record=$(only_record 20)
check "the history records the run as disconnected ($record)" [ "$(jq -r .outcome <<<"$record")" = disconnected ]
check "with the program of the run" [ "$(jq -r .programLines <<<"$record")" = 6 ]
finish
