#!/usr/bin/env bash
# The running time of a job from an app on the simulated Grbl, run ten times
# faster than real time: every "sender:status" of the run carries the
# product's estimated time, the remaining time falls, and the progress
# reaches 1 at the end. The history record keeps the same estimate. An upload
# while the job runs is refused with the guard's sentence.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node

# Rows of short moves at 10 mm/s, some 25 s of the machine's time a piece:
# far more lines than the machine's buffers hold, so that the sender reports
# its progress line by line while the machine moves.
program=$'G21\nG90\nG0 X0 Y0'
for row in $(seq 0 9); do
  for x in $(seq 1 10); do program+=$'\n'"G1 X$x Y$row F600"; done
  program+=$'\n'"G1 X0 Y$((row + 1))"
done
macro_config main square-2 square "$program"
serve main --pairing-at-boot --simulated-machine --simulator-time-scale 10
pair_phone

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/estimate.js" "$base" "$token" square-2)
check "the run's figures: $got" [ "${got:0:1}" = "{" ]
estimated=$(json_field "$got" estimatedTime)

record=$(only_record 20)
check "the record is the completed run ($record)" [ "$(jq -r .outcome <<<"$record")" = completed ]
check "the record keeps the estimate it ran with ($record, $estimated)" \
  [ "$(jq -r .estimatedMs <<<"$record")" = "$estimated" ]
finish
