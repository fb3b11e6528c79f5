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

if ! command -v node >/dev/null || [ ! -d "$E2E_DIR/node_modules/socket.io-client" ]; then
  echo "node and the npm packages of tests/e2e are needed (npm ci in tests/e2e)" >&2
  exit 1
fi
if [ ! -w /dev ]; then
  echo "the virtual serial port is a link in /dev, which this user cannot write" >&2
  exit 1
fi

# A name of our own in /dev, removed at exit whatever happens.
export PORT_NAME=/dev/ttyVantrelTest$$$RANDOM
export WIRE_LOG=$scratch/wire.log
export SIMULATOR=$VANTREL_SIMULATOR_PTY
trap 'cleanup; rm -f "$PORT_NAME"' EXIT
"$SIMULATOR" --link "$PORT_NAME" --log "$WIRE_LOG" >"$scratch/sim.out" &
sim=$!
pids+=("$sim")
check "the simulator is up" wait_for_line "$scratch/sim.out" /dev/pts/ 30
export SIMULATOR_PID=$sim

serve main --pairing-at-boot
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
token=$(json_field "$paired" token)
check "paired ($paired)" [ -n "$token" ] && [ "$token" != null ]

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
