#!/usr/bin/env bash
# The machine end to end on the simulated Grbl: a paired app connects, lists,
# opens "simulator", sees the machine's events, writes $$ and jogs; a second
# app joins and gets the state replay; an app that leaves while jogging has
# its jog cancelled; close; and SIGTERM with two apps and the port open.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

need_node

serve main --pairing-at-boot --simulated-machine
pair_phone

walk() { NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/machine/walk.js" "$1" "$base" "$token"; }
for c in walk join leave close; do
  got=$(walk "$c")
  check "$c: $got" [ "$got" = ok ]
done
check "the leaving app's jog was stopped" grep -qF "stopping the jog of a device that went away" "$log"

# SIGTERM with two apps connected and the port open.
NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/machine/walk.js" hold "$base" "$token" >"$scratch/h1" &
h1=$!
pids+=("$h1")
NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/machine/walk.js" hold "$base" "$token" >"$scratch/h2" &
h2=$!
pids+=("$h2")
check "both apps open" wait_for_line "$scratch/h1" open 20
check "both apps open" wait_for_line "$scratch/h2" open 20
start=$(date +%s%N)
kill -TERM "$pid"
wait "$pid"
status=$?
took=$((($(date +%s%N) - start) / 1000000))
check "exit 0 after SIGTERM (status $status)" [ "$status" = 0 ]
check "stopped within 10 s (${took} ms)" [ "$took" -lt 10000 ]
check "the port was closed on the way out" grep -qF "closing simulator" "$log"
finish
