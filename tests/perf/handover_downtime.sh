#!/usr/bin/env bash
# Hand-over downtime: from the moment the old server stops answering to the
# first healthy answer of the new one, with the stand-in launchd of
# tests/tools. Needs a build folder: BUILD=/work/build/<branch> (the
# vantrel-core-standin and vantrel-core-next programs). Target: under 5 s.
set -u
BUILD=${BUILD:?set BUILD to the build folder}
E2E_DIR=$(cd "$(dirname "$0")/../e2e" && pwd)
export E2E_DIR VANTREL_CORE_STANDIN=$BUILD/core-program/vantrel-core-standin VANTREL_CORE_NEXT=$BUILD/core-program/vantrel-core-next
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/handover_lib.sh"
trap 'stop_agents; cleanup' EXIT
runs=${RUNS:-3}
port=$(free_port)
update=$data/update
staged="$update/staging/next/Vantrel Server.app"
for run in $(seq "$runs"); do
  rm -rf "$bundle" "$update"
  make_bundle "$bundle" "$VANTREL_CORE_STANDIN" 0.6.0
  "$bundle/Contents/MacOS/vantrel-core" --config "$data/.cncrc" --port "$port" --host 127.0.0.1 --no-discovery \
    --no-tls --update-url http://127.0.0.1:9 service install >/dev/null 2>&1
  wait_version "$port" 0.6.0 60 || { echo "old server not up"; exit 1; }
  make_bundle "$staged" "$VANTREL_CORE_NEXT" 0.7.0
  python3 - "$update/plan.json" "$bundle" "$staged" "$update/previous/Vantrel Server.app" "$label" "$port" \
    "$data/vantrel-update.json" <<'PY'
import json, sys
plan, installed, staged, previous, label, port, settings = sys.argv[1:]
json.dump({"from_version": "0.6.0", "to_version": "0.7.0", "expected_core_version": "0.7.0",
           "switch": {"bundle": {"installed": installed, "staged": staged, "previous": previous}},
           "strategy": {"kind": "launchd", "label": label}, "pid": 1, "health_port": int(port),
           "settings_file": settings, "log_file": plan.replace("plan.json", "update-apply.log"),
           "timings": {"stop_within": 30000, "healthy_within": 60000, "stable_for": 1000, "poll_every": 100}},
          open(plan, "w"))
PY
  # Watch from outside every 20 ms: the last old answer and the first new one.
  python3 - "$port" >"$T/downtime" <<'PY' &
import json, sys, time, urllib.request
port = sys.argv[1]
last_old = first_new = None
until = time.monotonic() + 120
while time.monotonic() < until and first_new is None:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1) as r:
            v = json.load(r).get("version")
        now = time.monotonic()
        if v == "0.6.0":
            last_old = now
        elif v == "0.7.0":
            first_new = now
    except Exception:
        pass
    time.sleep(0.02)
print("%.3f" % (first_new - last_old) if first_new and last_old else "none")
PY
  watcher=$!
  mkdir -p "$update/helper" && cp "$VANTREL_CORE_STANDIN" "$update/helper/vantrel-core"
  "$update/helper/vantrel-core" update-apply --plan "$update/plan.json" || echo "run $run: update-apply failed"
  wait "$watcher"
  echo "run $run: downtime $(cat "$T/downtime") s"
  cat "$T/downtime" >>"$T/all"
  "$bundle/Contents/MacOS/vantrel-core" service uninstall >/dev/null 2>&1
done
python3 - "$T/all" <<'PY'
import sys
vals = [l.strip() for l in open(sys.argv[1])]
ok = vals and all(v != "none" and float(v) < 5.0 for v in vals)
print(f"longest downtime {max(vals)} s of {len(vals)} runs: {'within' if ok else 'NOT within'} the 5 s target")
sys.exit(0 if ok else 1)
PY
