#!/usr/bin/env bash
# A whole job from an app on the simulated Grbl: a job made from a macro,
# a grid added, refusals for a stale revision, a wrong checksum, a missing
# check and a change while it runs; the start with the check's fingerprint;
# the machine receives every product line once and in order; the run ends
# "completed" in the job and in the history.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

if ! command -v node >/dev/null || [ ! -d "$E2E_DIR/node_modules/socket.io-client" ]; then
  echo "node and the npm packages of tests/e2e are needed (npm ci in tests/e2e)" >&2
  exit 1
fi

# The program comes as a macro of the machine configuration: small moves,
# well inside the simulated machine's travel.
program=$'G21\nG90\nG0 X0 Y0\nG1 X4 Y0 F3000\nG1 X4 Y4\nG1 X0 Y4\nG1 X0 Y0\nG0 X0 Y0'
folder="$scratch/main/Library/Application Support/Vantrel"
mkdir -p "$folder"
jq -cn --arg c "$program" '{macros: [{id: "square-1", name: "square", content: $c}]}' >"$folder/vantrel-config.json"
macro=square-1

serve main --pairing-at-boot --simulated-machine -v
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
token=$(json_field "$paired" token)
check "paired ($paired)" [ -n "$token" ] && [ "$token" != null ]

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/run.js" "$base" "$token" "$macro")
check "the job ran: $got" [ "${got:0:1}" = "{" ]
checksum=$(json_field "$got" checksum)
id=$(json_field "$got" id)

product=$(find "$scratch/main" -name "$checksum.gcode" | head -1)
check "the product is stored ($checksum)" [ -n "$product" ]
if [ -n "$product" ]; then
  check "the product's name is its SHA-256" [ "$(sha256sum "$product" | cut -d' ' -f1)" = "$checksum" ]
  # What the machine was sent, in order: the written lines the server logs,
  # from the first product line on, without its own status polls.
  grep -a ' > ' "$log" | sed 's/.* > //' | tr -d '\r' | grep -v -x -e '?' -e '\$G' -e '\$\$' -e '\$I' -e '' \
    >"$scratch/written"
  # Lines that hold only a comment carry no command and are not sent.
  grep -v -x -e '' -e '[[:space:]]*' -e '[[:space:]]*([^)]*)[[:space:]]*' "$product" | tr -d '\r' \
    >"$scratch/product"
  first=$(head -1 "$scratch/product")
  awk -v first="$first" 'found || $0 == first { found = 1; print }' "$scratch/written" \
    | head -n "$(wc -l <"$scratch/product")" >"$scratch/sent"
  check "the machine received every product line once and in order" \
    [ "$(sha256sum <"$scratch/sent")" = "$(sha256sum <"$scratch/product")" ]
  check "the product holds both pieces" grep -qF "G1 X16 Y4" "$scratch/product"
fi

index=$(find "$scratch/main" -path '*history/index.json' | head -1)
check "the history has an index" wait_for_line "$index" '"completed"' 10
if [ -n "$index" ]; then
  record=$(dirname "$index")/jobs
  check "the history record is the completed job" grep -rqF "\"$id\"" "$record"
fi
check "the start was logged" grep -qF "starting the job $id revision 2" "$log"
finish
