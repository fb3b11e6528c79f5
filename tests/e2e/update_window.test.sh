#!/usr/bin/env bash
# The automatic install keeps to its window under faketime: with the policy
# auto and the window 02:00-05:00 (UTC here), a driver update staged at 01:58
# is not installed by the tick at 01:59, and is by the first tick at 02:00.
# The ticks are the server's own, a minute apart in real time: the script
# waits out two of them.
# ctest-cost: 2000
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
. "$(dirname "$0")/update_lib.sh"

libfaketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
[ -n "$libfaketime" ] || { echo "faketime is needed" >&2; exit 1; }
make_ca
start_nginx
install_versioned win
files=https://127.0.0.1:$nginx_port/files
printf '#!/bin/sh\necho driver 0.7.0\n' >"$www/files/driver-0.7.0"
publish stable 0.7.0 "{\"linux-x64\":{\"driver\":$(entry "$www/files/driver-0.7.0" "$files/driver-0.7.0" 0.7.0)}}"
export FAKETIME_DONT_FAKE_MONOTONIC=1
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
# Tomorrow at 01:58:20 UTC: inside the test certificates' validity. The
# first tick checks at once (the last check is a day old), the next comes a
# minute later at 01:59:20, outside the window, and the one after at 02:00:20.
day=$(date -u -d "+1 day" +%Y-%m-%d)
fake_at="@$day 01:58:20"
mkdir -p "$scratch/win/Library/Application Support/Vantrel"
printf '{"policy":"auto","last_check":"%sT00:00:00.000Z"}' "$(date -u -d "$day -1 day" +%Y-%m-%d)" \
  >"$scratch/win/Library/Application Support/Vantrel/vantrel-update.json"
LD_PRELOAD=$libfaketime FAKETIME=$fake_at TZ=UTC SERVE_PROGRAM=$program serve win --simulated-machine
# earlier A B: true when the time text A comes before B.
earlier() { [[ "$1" < "$2" ]]; }
# at_of TEXT: the log time of the first line holding TEXT, as HH:MM:SS.
at_of() { grep -F "$1" "$log" | head -1 | cut -c12-19; }
check "downloaded" wait_for_line "$log" "update 0.7.0 downloaded and verified" 120
staged=$(at_of "update 0.7.0 downloaded and verified")
check "staged before 01:59 ($staged)" earlier "$staged" "01:59:00"
check "installed by a tick" wait_for_line "$log" "update 0.7.0 installed" 240
began=$(at_of "installing update 0.7.0")
check "the install began at 02:00, not at 01:59 ($began)" earlier "01:59:59" "$began"
check "within the first minute of the window ($began)" earlier "$began" "02:01:00"
check "current moved" [ "$(readlink "$root/current")" = versions/0.7.0 ]
kill "$pid"
wait "$pid" 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
