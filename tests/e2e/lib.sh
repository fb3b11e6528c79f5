# Shared helpers of the end-to-end scripts: checks that count, a scratch folder
# removed at exit, and the closing "N passed, N failed" line.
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

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}
