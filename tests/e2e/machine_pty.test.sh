#!/usr/bin/env bash
# The machine end to end on a serial port: the simulated Grbl behind a
# pseudo-terminal, offered as a virtual serial port through a link in /dev.
# The simulator writes down every byte it gets, so the checks read what really
# reached the machine: the port list, the open and its events, the bytes of
# jogs, homing, unlock and overrides, the cancel of a leaving app's jog, the
# receive buffer under 300 written lines, a socket.io 2 app, and the machine
# going away and coming back.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

need_node
# The app script starts the simulator again, on the same link and log.
export WIRE_LOG=$scratch/wire.log
export SIMULATOR=$VANTREL_SIMULATOR_PTY
start_pty_simulator Test --log "$WIRE_LOG"

serve main --pairing-at-boot
pair_phone

app() { NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/machine/pty.js" "$1" "$base" "$token"; }
for c in ${CASES:-list open bytes leave program v2 peer}; do
  got=$(app "$c")
  check "$c: $got" [ "$got" = ok ]
done
check "the leaving app's jog was stopped" grep -qF "stopping the jog of a device that went away" "$log"
check "the port was opened at 115200" grep -qF "opened $PORT_NAME at 115200 baud" "$log"
if [ "$failed" != 0 ]; then
  echo "--- the simulator's wire log, polls left out (last 60 records)" >&2
  grep -v -e ' host ?$' -e ' machine <' -e ' unanswered ' "$WIRE_LOG" | tail -60 >&2
fi
finish
