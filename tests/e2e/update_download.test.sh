#!/usr/bin/env bash
# The component download against nginx over TLS and a small fault server: a
# download killed with -9 resumes with a range request after the restart, and
# a 416, an early end, an overlong body and a redirect each fail without
# refusing the release.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
SLOW_RATE=512k
. "$(dirname "$0")/update_lib.sh"

make_ca
start_nginx
files=https://127.0.0.1:$nginx_port/files
slow=https://127.0.0.1:$nginx_port/slow
install_versioned main

# Killed during a slow download: the part file is kept and resumed.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$www/files/core-big"
publish stable 0.7.0 "{\"linux-x64\":{\"core\":$(entry "$www/files/core-big" "$slow/core-big")}}"
SERVE_PROGRAM=$program serve resume --pairing-at-boot
pair_phone
api POST /api/update/check >/dev/null
part="$data/update/staging/0.7.0/core.part"
i=0
while [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -lt 1000000 ] && [ $i -lt 400 ]; do
  sleep 0.05
  i=$((i + 1))
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
held=$(stat -c %s "$part" 2>/dev/null || echo 0)
check "killed midway: a part file kept ($held bytes)" [ "$held" -gt 0 -a "$held" -lt $((4 * 1024 * 1024)) ]
SERVE_PROGRAM=$program serve resume --pairing-at-boot
pair_phone
api POST /api/update/check >/dev/null
done_status=$(wait_state ready)
check "resumed: ready ($done_status)" [ "$(json_field "$done_status" state)" = ready ]
check "resumed: a range request answered 206" access_has "^/slow/core-big \"bytes=$held-\" 206 $((4 * 1024 * 1024 - held))\$"
check "resumed: the file is right" cmp -s "$www/files/core-big" "$data/update/staging/0.7.0/core"
kill "$pid"
wait "$pid" 2>/dev/null

# not_refused NAME WANT-ERROR: the download failed with that text, phase idle, nothing recorded.
not_refused() {
  local s
  s=$(wait_state idle)
  check "$1: idle ($s)" [ "$(json_field "$s" state)" = idle ]
  check "$1: \"$(json_field "$s" lastError)\"" [ "$(json_field "$s" lastError)" = "$2" ]
  check "$1: not recorded" [ "$(json_field "$s" lastFailure)" = null ]
  check "$1: logged" grep -qF "update $3 download failed, retrying later: $2" "$log"
}

SERVE_PROGRAM=$program serve faults --pairing-at-boot
pair_phone

# 416: the service holds less than the manifest says and the part file more.
head -c 1000 /dev/urandom >"$www/files/short"
publish stable 0.7.1 "{\"linux-x64\":{\"core\":$(entry "$www/files/short" "$files/short" 0.7.1 2000)}}"
mkdir -p "$data/update/staging/0.7.1"
head -c 1500 /dev/urandom >"$data/update/staging/0.7.1/core.part"
api POST /api/update/check >/dev/null
not_refused "416" "core: the update server answered 416" 0.7.1
check "416: asked from the part file's end" access_has '^/files/short "bytes=1500-" 416'
check "416: the part file is gone" [ ! -e "$data/update/staging/0.7.1/core.part" ]

# An overlong body: more bytes than the manifest's size.
head -c 3000 /dev/urandom >"$www/files/long"
publish stable 0.7.2 "{\"linux-x64\":{\"core\":$(entry "$www/files/long" "$files/long" 0.7.2 2000)}}"
api POST /api/update/check >/dev/null
not_refused "overlong" "core: the update server sent more than expected" 0.7.2
check "overlong: the part file is gone" [ ! -e "$data/update/staging/0.7.2/core.part" ]

# The fault server beside nginx: an early end and a redirect.
start_fault_server
printf 'x%.0s' $(seq 1 1000) >"$scratch/early"
publish stable 0.7.3 "{\"linux-x64\":{\"core\":$(entry "$scratch/early" "$faults/early" 0.7.3)}}"
api POST /api/update/check >/dev/null
not_refused "early end" "core: $faults/early: download stopped at 500 of 1000 bytes" 0.7.3
check "early end: the part file keeps what came" [ "$(stat -c %s "$data/update/staging/0.7.3/core.part")" = 500 ]
api POST /api/update/check >/dev/null
wait_state idle >/dev/null
check "early end: the next attempt asks for the rest" grep -q '^/early bytes=500-$' "$fault_log"

publish stable 0.7.4 "{\"linux-x64\":{\"core\":$(entry "$www/files/long" "$faults/moved" 0.7.4)}}"
api POST /api/update/check >/dev/null
not_refused "redirect" "core: the update server answered 302" 0.7.4
check "redirect: not followed" [ "$(grep -c '^/files/long' "$access")" = 1 ]
# A 206 that does not continue the part file: nothing appended, the file
# fetched again from its first byte, and the release is good.
publish stable 0.7.5 "{\"linux-x64\":{\"core\":$(entry "$scratch/whole" "$faults/wrongrange" 0.7.5)}}"
mkdir -p "$data/update/staging/0.7.5"
head -c 300 "$scratch/whole" >"$data/update/staging/0.7.5/core.part"
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "wrong range: ready ($s)" [ "$(json_field "$s" state)" = ready ]
check "wrong range: asked from the part file's end" grep -q '^/wrongrange bytes=300-$' "$fault_log"
check "wrong range: then the whole file" grep -q '^/wrongrange -$' "$fault_log"
check "wrong range: the file is right" cmp -s "$scratch/whole" "$data/update/staging/0.7.5/core"
check "no release was refused" [ "$(jq -r '.failed // [] | length' "$data/vantrel-update.json")" = 0 ]

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
