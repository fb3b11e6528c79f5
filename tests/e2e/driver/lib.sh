# Helpers of the driver-mode scripts that run the server with the stand-in
# driver (driver/standin.js): its command, what it recorded, and checks that
# no driver process is left behind. Needs lib.sh and http_lib.sh first.

need_node
standin="$E2E_DIR/driver/standin.js"

# standin_cmd RECORD [SWITCHES...]: the --driver text for the stand-in.
standin_cmd() {
  local rec=$1
  shift
  printf "node '%s' --record='%s'" "$standin" "$rec"
  local s
  for s in "$@"; do printf " '%s'" "$s"; done
}

# wait_until SECONDS COMMAND...: true once the command succeeds, tried
# until SECONDS of the clock have passed (not a count of tries: on a busy
# machine each try takes its own time).
wait_until() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.1
  done
}

health_driver() { curl -sk "$base/api/health" | jq -r .driver; }
health_is() { [ "$(health_driver)" = "$1" ]; }

# starts RECORD: the number of driver starts recorded.
starts() { jq -c 'select(.start)' "$1" 2>/dev/null | wc -l; }
at_least_starts() { [ "$(starts "$1")" -ge "$2" ]; }
# start_field RECORD N JQ: a field of the Nth start record (from 1).
start_field() { jq -s -r "[.[] | select(.start)][$(($2 - 1))] | $3" "$1"; }
# recorded RECORD JQ-FILTER: true when some record passes the filter.
recorded() { jq -s -e "map(select($2)) | length > 0" "$1" >/dev/null 2>&1; }
# count_of RECORD JQ-FILTER: how many records pass the filter.
count_of() { jq -c "select($2)" "$1" 2>/dev/null | wc -l; }
at_least() { [ "$(count_of "$1" "$2")" -ge "$3" ]; }

# left PID: the process still exists as a driver or as a zombie of any kind.
left() {
  local p=$1
  [ -r "/proc/$p/stat" ] || return 1
  [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = Z ] && return 0
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q standin
}

# only_last_runs RECORD: every driver but the newest is gone and reaped,
# and so is every listener the foreign-port switch started.
only_last_runs() {
  local all last p
  all=$(jq -r 'select(.start) | .pid' "$1")
  last=$(printf '%s\n' "$all" | tail -1)
  for p in $all $(jq -r "select(.foreign_pid and .pid != $last) | .foreign_pid" "$1"); do
    [ "$p" = "$last" ] && continue
    left "$p" && return 1
  done
  return 0
}

# none_left RECORD: no process that RECORD names exists any more, not even
# as a zombie.
none_left() {
  local p
  for p in $(jq -r 'select(.start) | .pid' "$1") $(jq -r 'select(.foreign_pid) | .foreign_pid' "$1"); do
    left "$p" && return 1
  done
  return 0
}

# stop_server NAME RECORD: SIGTERM, exit 0, nothing of the driver left and
# no fault that a sanitizer found in the server.
stop_server() {
  kill -TERM "$pid"
  wait "$pid"
  local rc=$?
  check "$1: the server exits 0 ($rc)" [ $rc = 0 ]
  check "$1: no driver process left" wait_until 10 none_left "$2"
  check "$1: no sanitizer report" bash -c "! grep -q 'Sanitizer' '$log'"
}

# quiet_for RECORD JQ-FILTER SECONDS: the last record that passes the filter
# is at least SECONDS old.
quiet_for() {
  local last
  last=$(jq -s "map(select($2)) | last | .t // empty" "$1")
  [ -n "$last" ] && awk -v l="$last" -v now="$(date +%s.%N)" -v s="$3" 'BEGIN { exit !(now - l >= s) }'
}

# gaps RECORD JQ-FILTER: the seconds between the times of consecutive
# records that pass the filter, one a line.
gaps() { jq -s -r "[.[] | select($2) | .t] | . as \$t | range(1; length) | \$t[.] - \$t[. - 1]" "$1"; }
# gaps_at_least RECORD JQ-FILTER MIN: there are gaps, and each is at least MIN.
gaps_at_least() {
  local g
  g=$(gaps "$1" "$2")
  [ -n "$g" ] && printf '%s\n' "$g" | awk -v min="$3" '$1 < min { bad = 1 } END { exit bad }'
}

# Every record file a script names here has its processes killed at exit,
# whatever happened: a failed check must not leave a driver running.
records=()
driver_cleanup() {
  local r p
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null; done
  for r in "${records[@]:-}"; do
    [ -f "$r" ] || continue
    for p in $(jq -r 'select(.start) | .pid' "$r") $(jq -r 'select(.foreign_pid) | .foreign_pid' "$r"); do
      left "$p" && kill -9 "$p" 2>/dev/null
    done
  done
  # For a look after a failure: STANDIN_KEEP=DIR keeps the scratch folder.
  [ -n "${STANDIN_KEEP:-}" ] && rm -rf "$STANDIN_KEEP" && cp -a "$scratch" "$STANDIN_KEEP"
  cleanup
}
trap driver_cleanup EXIT
