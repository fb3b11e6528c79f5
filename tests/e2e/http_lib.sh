# Helpers of the HTTP end-to-end scripts: a server on a free loopback port,
# found from its "listening at" record, and the phone paired at its boot.

# serve NAME ARGS...: starts vantrel-core with its own home folder; sets
# $pid, $port, $base (the scheme and address) and $log. Fails the script when
# the server does not come up. $UPDATE_URL, when set, is the update service
# (else an address that is never contacted).
serve() {
  local name=$1
  shift
  local home=$scratch/$name
  mkdir -p "$home"
  log=$scratch/$name.log
  # A server started again under the same name must not be found by the
  # "listening at" of the one before: the new process truncates the log only
  # once it runs, which on a busy machine can come after the first look.
  rm -f "$log"
  HOME=$home ${SERVE_WRAPPER:-} "${SERVE_PROGRAM:-$VANTREL_CORE}" --no-discovery --update-url "${UPDATE_URL:-http://127.0.0.1:9}" --host 127.0.0.1 -p 0 -vv "$@" 2>"$log" &
  pid=$!
  pids+=("$pid")
  if ! wait_for_line "$log" "listening at" 120; then
    echo "server $name did not come up: $(cat "$log")" >&2
    exit 1
  fi
  base=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$log" | head -1 | sed 's/listening at //')
  port=${base##*:}
  data="$home/Library/Application Support/Vantrel"
}

# pair_phone: pairs the device "Phone" with the server at $base, started with
# --pairing-at-boot; sets $token.
pair_phone() {
  local paired
  paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
    --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
  token=$(json_field "$paired" token)
  check "paired ($paired)" [ -n "$token" -a "$token" != null ]
}

# status_of CURL-ARGS...: the status code curl got.
status_of() { curl -s -k -o /dev/null -w '%{http_code}' "$@"; }

# json_field JSON KEY: one top-level text member.
json_field() { printf '%s' "$1" | jq -r ".$2"; }

# matches TEXT REGEX
matches() { [[ $1 =~ $2 ]]; }

# block_saves FILE: a folder in the way of each temporary name the server
# $pid can give its next writes of FILE ("FILE.<pid>-<n>.tmp", one name per
# write), so that every save of FILE fails, also for root. unblock_saves FILE
# removes them again.
block_saves() {
  python3 - "$1" "$pid" <<'PY'
import os, sys
for n in range(20000):
    os.mkdir(f"{sys.argv[1]}.{sys.argv[2]}-{n}.tmp")
PY
}
unblock_saves() {
  python3 - "$1" "$pid" <<'PY'
import os, sys
for n in range(20000):
    os.rmdir(f"{sys.argv[1]}.{sys.argv[2]}-{n}.tmp")
PY
}
