#!/usr/bin/env bash
# A deliberate crash at start writes one crash record whose build id and frames
# identify this very build.
source "$E2E_DIR/lib.sh"
core=$VANTREL_CORE
export HOME=$scratch/home
mkdir -p "$HOME"
log=$scratch/logs/server.log
export ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0

VANTREL_TEST_PANIC=1 expect_status "deliberate panic" 101 "$core" --no-discovery --log-file "$log"
check "one crash record" [ "$(grep -c 'panic in thread' "$log")" = 1 ]
check "message" grep -q "VANTREL_TEST_PANIC=1: deliberate panic, to test crash reports" "$log"
check "also on stderr through the previous handler" contains "$err" "deliberate panic"

want=$(readelf -n "$core" | awk '/Build ID/ {print $3}')
got=$(sed -n 's/.*build-id=\([^ ]*\).*/\1/p' "$log")
check "build id matches readelf ($got vs $want)" [ -n "$want" -a "$got" = "$want" ]

program=$(basename "$core")
offsets=$(sed -n "s/^crash frame [0-9]* $program+\(0x[0-9a-f]*\)$/\1/p" "$log")
check "frames inside the program" [ -n "$offsets" ]
# Return addresses point just after the call: look one byte back.
names=$(for o in $offsets; do printf '0x%x\n' $((o - 1)); done | addr2line -f -C -e "$core" | awk 'NR % 2 == 1')
check "frames resolve to the program's own functions" bash -c 'grep -q -E "crash::|logging::" <<<"$1"' _ "$names"
check "frames reach main" bash -c 'grep -q -x "main" <<<"$1"' _ "$names"

for v in 0 true 11; do
  VANTREL_TEST_PANIC=$v expect_status "VANTREL_TEST_PANIC=$v does nothing" 1 "$core" --machine driver --no-discovery
done

finish
