#!/usr/bin/env bash
# A job on the simulated Grbl behind a pseudo-terminal, offered as a virtual
# serial port through a link in /dev, and the machine's process killed
# mid-run: the requests the app made meanwhile are all answered, the job
# says its run was interrupted by the lost connection, and the history
# records the run as "disconnected".
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node
start_pty_simulator Lost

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

record=$(only_record 20)
check "the history records the run as disconnected ($record)" [ "$(jq -r .outcome <<<"$record")" = disconnected ]
check "with the program of the run" [ "$(jq -r .programLines <<<"$record")" = 6 ]
finish
