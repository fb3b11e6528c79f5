# Helpers of the menu-bar app's end-to-end scripts: the real vantrel-app on
# the headless desktop, its state file, clicks on its FIFO, a free port.
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }
app_program=$VANTREL_APP

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_app NAME [ARGS...]: vantrel-app with the home folder $scratch/NAME and
# the desktop folder $scratch/NAME/desk, on a free port (or $APP_PORT), the
# simulated machine, no discovery; sets $app_pid, $home, $desk, $port, $log,
# $base. The environment of the call passes on (LANG, the container switch).
start_app() {
  local name=$1
  shift
  home=$scratch/$name
  desk=$home/desk
  mkdir -p "$desk"
  port=${APP_PORT:-$(free_port)}
  base=https://127.0.0.1:$port
  log=$home/app.log
  rm -f "$desk/state.json" "$log"
  HOME=$home VANTREL_APP_HEADLESS_DIR=$desk "${VANTREL_APP_PROGRAM:-$app_program}" --no-discovery --update-url http://127.0.0.1:9 \
    --host 127.0.0.1 -p "$port" --simulated-machine --log-file "$log" -v "$@" >"$home/out" 2>"$home/err" 9>&- &
  app_pid=$!
  pids+=("$app_pid")
}

state() { cat "$desk/state.json" 2>/dev/null; }

# wait_state JQ-FILTER SECONDS: true once the state file passes the filter.
wait_state() {
  local filter=$1 limit=$2 i=0
  while [ $i -lt $((limit * 20)) ]; do
    [ "$(jq -r "$filter" "$desk/state.json" 2>/dev/null)" = true ] && return 0
    sleep 0.05
    i=$((i + 1))
  done
  echo "the state never passed $filter: $(state)" >&2
  return 1
}

# say LINE: one line on the app's FIFO (never waits for a reader that is gone).
say() { timeout 10 bash -c 'printf "%s\n" "$1" >"$2"' _ "$1" "$desk/input"; }
click() { say "click $1"; }

# entry ID FIELD: a field of a menu entry.
entry() { jq -r --arg id "$1" ".menu[] | select(.id == \$id) | .$2" "$desk/state.json"; }

# ended PID SECONDS: true once the process has ended.
ended() {
  local i=0
  while kill -0 "$1" 2>/dev/null; do
    [ $i -ge $(($2 * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
}

# stop_app: quits through the menu and waits for the exit status in $status.
stop_app() {
  click quit
  ended "$app_pid" 60 || kill -9 "$app_pid"
  wait "$app_pid"
  status=$?
}

running='Vantrel — Running'
