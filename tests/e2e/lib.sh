# Shared helpers of the end-to-end scripts: checks that count, a scratch folder
# removed at exit, the tools a script needs, the simulated Grbl on a
# pseudo-terminal, and the closing "N passed, N failed" line.
set -u
passed=0
failed=0
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# check NAME CONDITION-COMMAND...
check() {
  local name=$1
  shift
  if "$@"; then pass; else fail "$name"; fi
}

# expect_status NAME STATUS COMMAND...: runs the command, keeps its output in
# $out and $err.
expect_status() {
  local name=$1 want=$2
  shift 2
  "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
  if [ "$got" = "$want" ]; then pass; else fail "$name: status $got, wanted $want; stderr: $err"; fi
}

contains() { case "$1" in *"$2"*) return 0 ;; *) return 1 ;; esac; }

# wait_for_line FILE TEXT SECONDS: true once FILE holds TEXT.
wait_for_line() {
  local file=$1 text=$2 limit=$3 i=0
  while [ $i -lt $((limit * 20)) ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# need_node [--bare]: ends the script unless node is on PATH and, without
# --bare, the npm packages of tests/e2e are installed.
need_node() {
  if [ "${1:-}" = --bare ]; then
    command -v node >/dev/null && return 0
    echo "node is needed" >&2
    exit 1
  fi
  if ! command -v node >/dev/null || [ ! -d "$E2E_DIR/node_modules/socket.io-client" ]; then
    echo "node and the npm packages of tests/e2e are needed (npm ci in tests/e2e)" >&2
    exit 1
  fi
}

# start_pty_simulator NAME [ARGS...]: the simulated Grbl behind a
# pseudo-terminal, offered as a virtual serial port through a link of our own
# in /dev, /dev/ttyVantrelNAME followed by a unique number, removed at exit
# whatever happens. Exports PORT_NAME and SIMULATOR_PID; ARGS go to the
# simulator. Ends the script when this user cannot write /dev.
start_pty_simulator() {
  local name=$1
  shift
  if [ ! -w /dev ]; then
    echo "the virtual serial port is a link in /dev, which this user cannot write" >&2
    exit 1
  fi
  export PORT_NAME=/dev/ttyVantrel$name$$$RANDOM
  trap 'cleanup; rm -f "$PORT_NAME"' EXIT
  "$VANTREL_SIMULATOR_PTY" --link "$PORT_NAME" "$@" >"$scratch/sim.out" &
  export SIMULATOR_PID=$!
  pids+=("$SIMULATOR_PID")
  check "the simulator is up" wait_for_line "$scratch/sim.out" /dev/pts/ 30
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}
