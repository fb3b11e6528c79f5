#!/usr/bin/env bash
# Driver mode from a versioned installation: the driver program is the one
# behind "current". A driver update is installed in place: "current" moves to
# the new version and the driver is restarted (a new process). A new driver
# that dies right after starting is rolled back: "current" goes back, the
# failure is recorded, and the paired devices hear "Server update cancelled"
# through the relay. A switch back that cannot be made keeps "current" on a
# version folder that holds a driver.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
. "$(dirname "$0")/update_lib.sh"
. "$(dirname "$0")/push/lib.sh"
need_node --bare

py=$(command -v /usr/bin/python3 || command -v python3)
fake="$E2E_DIR/../../server/driver/testdata/fake_driver.py"
quick=1000,4000,60000,20000,1000,3000,200,3000

make_ca
start_nginx
make_relay_certificate "$scratch"
start_relay "$scratch"
cat "$ca" "$scratch/ca.pem" >"$scratch/both-ca.pem"
export SSL_CERT_FILE=$scratch/both-ca.pem
files=https://127.0.0.1:$nginx_port/files

# driver_script NAME ARGS...: a driver program that records its starts in $scratch/NAME.jsonl.
driver_script() {
  local name=$1
  shift
  printf '#!/bin/sh\nexec %s %s --idle --record=%s %s "$@"\n' "$py" "$fake" "$scratch/$name.jsonl" "$*"
}
pids_of() { jq -r 'select(.pid) | .pid' "$scratch/$1.jsonl" 2>/dev/null; }

install_versioned drv
driver_script old --mode=ok >"$root/versions/0.6.0/vantrel-driver"
chmod 755 "$root/versions/0.6.0/vantrel-driver"
driver_script new --mode=ok >"$www/files/driver-0.7.0"
publish stable 0.7.0 "{\"linux-x64\":{\"driver\":$(entry "$www/files/driver-0.7.0" "$files/driver-0.7.0" 0.7.0)}}"

wait_state() {
  local s i=0
  while [ $i -lt ${2:-900} ]; do
    s=$(api GET /api/update)
    [ "$(json_field "$s" state)" = "$1" ] && break
    sleep 0.1
    i=$((i + 1))
  done
  printf '%s' "$s"
}
driver_running() { [ "$(curl -sk "$base/api/health" | jq -r .driver)" = running ]; }
wait_until() {
  local limit=$1 i=0
  shift
  while ! "$@"; do
    [ $i -ge $((limit * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
}

SERVE_PROGRAM=$program serve drv --pairing-at-boot --machine driver --driver-timings $quick
B=$base
machine=$(curl -sk "$base/api/pair/info" | jq -r .name)
check "the driver behind current runs" wait_until 60 driver_running
old_pid=$(pids_of old | head -1)
check "it is the old one ($old_pid)" [ -n "$old_pid" ]
pair_phone
K=$(new_key)
add_key ticket-phone "$K"
check "push registered" [ "$(register_push "$token" ticket-phone "$K")" = 200 ]
check "local: nothing blocks" [ "$(curl -sk "$base/api/update/local" | jq -c .blocker)" = null ]

api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "staged ($s)" [ "$(json_field "$s" state)" = ready ]
r=$(api POST /api/update/install -w ' %{http_code}')
check "install: 202 ($r)" [ "${r##* }" = 202 ]
s=$(wait_state idle)
check "installed ($s)" [ "$(json_field "$s" state)" = idle ]
check "current moved" [ "$(readlink "$root/current")" = versions/0.7.0 ]
new_pid=$(pids_of new | head -1)
check "the driver was restarted: a new process ($old_pid -> $new_pid)" [ -n "$new_pid" -a "$new_pid" != "$old_pid" ]
check "the old one is gone" bash -c "! kill -0 $old_pid 2>/dev/null"
check "restart asked of the supervisor" grep -q "machine driver restarting on request" "$log"
check "the devices heard it" wait_relay 1 '(.plaintext | fromjson | .outcome) == "installed"' 30
check "installed notice" [ "$(relay_lines '(.plaintext | fromjson | .outcome) == "installed"' | head -1 | jq -r '.plaintext | fromjson | .title')" = "Server updated on $machine" ]

# A new driver that dies right after starting.
driver_script dying --mode=ok --exit-after=2 >"$www/files/driver-0.7.1"
publish stable 0.7.1 "{\"linux-x64\":{\"driver\":$(entry "$www/files/driver-0.7.1" "$files/driver-0.7.1" 0.7.1)}}"
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "0.7.1 staged ($s)" [ "$(json_field "$s" state)" = ready ]
r=$(api POST /api/update/install -w ' %{http_code}')
check "install 0.7.1: 202 ($r)" [ "${r##* }" = 202 ]
s=$(wait_state failed)
check "rolled back ($s)" [ "$(json_field "$s" state)" = failed ]
check "the reason" [ "$(json_field "$s" lastError)" = "the driver stopped right after starting" ]
check "recorded" [ "$(jq -r '.lastFailure.version' <<<"$s")" = 0.7.1 ]
check "recorded in the file" [ "$(jq -r '.failed[-1].version' "$data/vantrel-update.json")" = 0.7.1 ]
check "current back" [ "$(readlink "$root/current")" = versions/0.7.0 ]
check "the new folder removed" [ ! -e "$root/versions/0.7.1" ]
check "logged" grep -q "new driver not healthy (the driver stopped right after starting): switching back" "$log"
check "the previous driver runs again" wait_until 60 driver_running
check "the devices heard it" wait_relay 1 '(.plaintext | fromjson | .outcome) == "rolled-back"' 30
notice=$(relay_lines '(.plaintext | fromjson | .outcome) == "rolled-back"' | head -1 | jq -c '.plaintext | fromjson')
check "cancelled notice ($notice)" [ "$(jq -r .title <<<"$notice")" = "Server update cancelled on $machine" ]
check "cancelled body" [ "$(jq -r .body <<<"$notice")" = "Version 0.7.1 did not start properly, so version 0.7.0 was put back. Nothing else changed." ]
check "notice data" [ "$(jq -c '[.event, .version, .previousVersion, .machine]' <<<"$notice")" = "[\"update\",\"0.7.1\",\"0.7.0\",\"$machine\"]" ]

# Switching back cannot be made: the name the switch goes through is taken
# by a folder that cannot be removed. "current" stays on the new folder,
# which is kept, and the failure says so.
driver_script dying2 --mode=ok --exit-after=2 >"$www/files/driver-0.7.2"
publish stable 0.7.2 "{\"linux-x64\":{\"driver\":$(entry "$www/files/driver-0.7.2" "$files/driver-0.7.2" 0.7.2)}}"
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "0.7.2 staged ($s)" [ "$(json_field "$s" state)" = ready ]
r=$(api POST /api/update/install -w ' %{http_code}')
check "install 0.7.2: 202 ($r)" [ "${r##* }" = 202 ]
for _ in $(seq 600); do [ "$(readlink "$root/current")" = versions/0.7.2 ] && break; sleep 0.05; done
mkdir -p "$root/current.switching/held"
s=$(wait_state failed)
check "failed ($s)" [ "$(json_field "$s" state)" = failed ]
check "current is still valid" [ -x "$root/current/vantrel-driver" ]
check "current kept on the new folder" [ "$(readlink "$root/current")" = versions/0.7.2 ]
check "the failure says so" matches "$(json_field "$s" lastError)" 'switching back to versions/0\.7\.0 failed .*so versions/0\.7\.2 stays installed'
check "logged" grep -q "cannot switch back to versions/0.7.0" "$log"
rm -rf "$root/current.switching"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
