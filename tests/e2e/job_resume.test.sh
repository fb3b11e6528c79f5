#!/usr/bin/env bash
# A job of four pieces on the simulated Grbl, stopped inside piece 3: the job
# tells where it stopped, in the job and in the history; the resume plan of
# piece 3 comes with its preamble and warnings; the start from that plan sends
# the machine the preamble and then the product from the plan's line to its
# end, each line once and in order; a plan made before the machine loaded the
# program again is refused.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node

# One piece: a square of 24 mm at 240 mm/min, some six seconds of the
# simulated machine, so that the stop lands well inside piece 3.
program=$'G21\nG90\nG0 X0 Y0\nG1 X3 Y0 F240\nG1 X6 Y0\nG1 X6 Y3\nG1 X6 Y6\nG1 X3 Y6\nG1 X0 Y6\nG1 X0 Y3\nG1 X0 Y0\nG0 X0 Y0'
macro_config main square-1 square "$program"

serve main --pairing-at-boot --simulated-machine -v
pair_phone

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/resume.js" "$base" "$token" square-1 "$log")
check "the job stopped and started again: $got" [ "${got:0:1}" = "{" ]
[ "${got:0:1}" = "{" ] || { finish; exit 1; }
checksum=$(json_field "$got" checksum)
line=$(jq -r .plan.line <<<"$got")
offset=$(jq -r .offset <<<"$got")

product=$(find "$scratch/main" -name "$checksum.gcode" | head -1)
check "the product is stored ($checksum)" [ -n "$product" ]
# The plan's line is the first line of piece 3 in the product, as the
# product's provenance tells it: the third run of the source.
runs=$(find "$scratch/main" -name "$checksum.runs.json" | head -1)
piece3=$(grep '^\[' "$runs" | tr -c '0-9\n' ' ' | awk '$3 == 3 { print $1; exit }')
check "the plan starts piece 3 at its first line ($line, $piece3)" [ "$line" = "$piece3" ]
stopped=$(jq -r .stoppedAt.productLine <<<"$got")
last3=$(grep '^\[' "$runs" | tr -c '0-9\n' ' ' | awk '$3 == 3 { last = $1 + $2 - 1 } END { print last }')
check "it stopped inside piece 3 ($stopped in $piece3..$last3)" [ "$stopped" -ge "$piece3" -a "$stopped" -le "$last3" ]

if [ -n "$product" ]; then
  # What the start from piece 3 sent: its preamble, then the product from the
  # plan's line on, each line once and in order.
  { jq -r '.plan.preamble[]' <<<"$got" | sent_form; tail -n +"$line" "$product" | sent_form; } >"$scratch/expected"
  written_lines "$log" "$offset" | head -n "$(wc -l <"$scratch/expected")" >"$scratch/sent"
  check "the machine received the preamble and then piece 3 on ($(wc -l <"$scratch/expected") lines)" \
    [ "$(sha256sum <"$scratch/sent")" = "$(sha256sum <"$scratch/expected")" ]
  check "the preamble went first ($(head -1 "$scratch/sent"))" \
    [ "$(head -1 "$scratch/sent")" = "$(jq -r '.plan.preamble[]' <<<"$got" | sent_form | head -1)" ]
fi

# The history keeps both runs: the stopped one says where it stopped.
index=$(find "$scratch/main" -path '*history/index.json' | head -1)
check "the history has both runs" wait_for_line "$index" '"completed"' 30
if [ -n "$index" ]; then
  told=$(jq -cS 'select(.record.outcome == "stopped") | .job.stoppedAt' "$(dirname "$index")"/jobs/*.json)
  check "the stopped run's record says where it stopped ($told)" [ "$told" = "$(jq -cS .stoppedAt <<<"$got")" ]
fi
finish
