#!/usr/bin/env bash
# vantrel-app idle on the headless desktop with the simulated machine: the
# share of one core it uses over 60 s once it runs (the goal is under 1 %).
# Not run by CI.
#
#   tests/perf/app_idle.sh [path/to/vantrel-app]
#
# Without a path it builds a release vantrel-app in build/perf.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
app=${1:-}
if [ -z "$app" ]; then
  cmake -S "$root" -B "$root/build/perf" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$root/build/perf" -j4 --target vantrel-app >/dev/null
  app=$root/build/perf/app-program/vantrel-app
fi
for tool in python3 jq; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/desk"
HOME=$work VANTREL_APP_HEADLESS_DIR=$work/desk LANG=C LANGUAGE= "$app" --no-discovery --update-url http://127.0.0.1:9 \
  --host 127.0.0.1 -p "$port" --simulated-machine --log-file "$work/app.log" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ "$(jq -r .tooltip "$work/desk/state.json" 2>/dev/null)" = "Vantrel — Running" ] && break
  sleep 0.1
done
sleep 5  # the start's own work is over
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep 60
after=$(ticks)
python3 -c "print(f'idle CPU over 60 s: {($after - $before) / $hz / 60 * 100:.2f} % of one core')"

printf 'click quit\n' >"$work/desk/input"
wait "$pid" || true
pid=""
