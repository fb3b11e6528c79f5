#!/usr/bin/env bash
# vantrel-core update-apply with hand-written plans, on a fake app bundle run
# as the launchd agent by the stand-in tools: a new server that answers stays
# (the old bundle kept in update/previous), one that never answers is rolled
# back with its failure recorded, and a server that does not stop is left
# running with the wait's text.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/handover_lib.sh"
trap 'stop_agents; cleanup' EXIT
update=$data/update
settings=$data/vantrel-update.json
staged="$update/staging/0.7.0/unpacked/Vantrel Server.app"
previous="$update/previous/Vantrel Server.app"
port=$(free_port)

# install_old: the 0.6.0 bundle installed and running as the agent.
install_old() {
  rm -rf "$bundle" "$update"
  make_bundle "$bundle" "$VANTREL_CORE_STANDIN" 0.6.0
  "$bundle/Contents/MacOS/vantrel-core" --config "$data/.cncrc" --port "$port" --host 127.0.0.1 --no-discovery \
    --no-tls --update-url http://127.0.0.1:9 service install >"$T/install.out" 2>&1 ||
    fail "install: $(cat "$T/install.out")"
  wait_version "$port" 0.6.0 60 || fail "the old server does not answer: $(tail -5 "$HOME/Library/Logs/Vantrel/server.log")"
  mkdir -p "$update/helper"
  cp "$VANTREL_CORE_STANDIN" "$update/helper/vantrel-core"
}

# write_plan HEALTHY_WITHIN_MS STABLE_FOR_MS STOP_WITHIN_MS
write_plan() {
  python3 - "$update/plan.json" "$bundle" "$staged" "$previous" "$label" "$port" "$settings" "$1" "$2" "$3" <<'PY'
import json, sys
plan, installed, staged, previous, label, port, settings, healthy, stable, stop = sys.argv[1:]
json.dump({
    "from_version": "0.6.0", "to_version": "0.7.0", "expected_core_version": "0.7.0",
    "switch": {"bundle": {"installed": installed, "staged": staged, "previous": previous}},
    "strategy": {"kind": "launchd", "label": label},
    "pid": 1, "health_port": int(port), "settings_file": settings,
    "log_file": plan.replace("plan.json", "update-apply.log"),
    "timings": {"stop_within": int(stop), "healthy_within": int(healthy), "stable_for": int(stable),
                "poll_every": 200},
}, open(plan, "w"), indent=2)
PY
}

apply() { expect_status "$1" "$2" "$update/helper/vantrel-core" update-apply --plan "$update/plan.json"; }
verdict() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["outcome"])' "$update/apply-result.json"; }
failed_versions() {
  python3 -c 'import json,sys; print(" ".join(f["version"]+"|"+f["reason"] for f in json.load(open(sys.argv[1])).get("failed",[])))' "$settings" 2>/dev/null
}

# 1. The new server answers: it stays, the old bundle waits in update/previous.
install_old
make_bundle "$staged" "$VANTREL_CORE_NEXT" 0.7.0
write_plan 60000 2000 30000
apply "a new server that answers" 0
check "up: the new version answers" wait_version "$port" 0.7.0 10
check "up: the new program is installed" cmp -s "$bundle/Contents/MacOS/vantrel-core" "$VANTREL_CORE_NEXT"
check "up: the old bundle is in update/previous" cmp -s "$previous/Contents/MacOS/vantrel-core" "$VANTREL_CORE_STANDIN"
check "up: nothing left staged" [ ! -e "$staged" ]
check "up: verdict installed" [ "$(verdict)" = installed ]
check "up: log tells it" grep -q "0.7.0 is up and stable" "$update/update-apply.log"
check "up: no failure recorded" [ -z "$(failed_versions)" ]

# 2. A new server that never answers: rolled back, the old one answers again.
install_old
mkdir -p "$staged/Contents/MacOS"
printf '#!/bin/sh\nexec sleep 600\n' >"$staged/Contents/MacOS/vantrel-core"
chmod 755 "$staged/Contents/MacOS/vantrel-core"
write_plan 3000 1000 30000
apply "a new server that never answers" 1
check "rolled back: the reason ($err)" [ "$err" = "Error: 0.7.0 did not answer within 3s" ]
check "rolled back: the old version answers" wait_version "$port" 0.6.0 60
check "rolled back: the old program is back" cmp -s "$bundle/Contents/MacOS/vantrel-core" "$VANTREL_CORE_STANDIN"
check "rolled back: the new bundle is staged again" [ -x "$staged/Contents/MacOS/vantrel-core" ]
check "rolled back: failure recorded" [ "$(failed_versions)" = "0.7.0|0.7.0 did not answer within 3s" ]
check "rolled back: verdict" [ "$(verdict)" = rolled-back ]
check "rolled back: log" grep -q "0.7.0 did not answer within 3s: going back to 0.6.0" "$update/update-apply.log"
# The old server, answering again, has kept the record on disk.
check "rolled back: the record survives the old server's start" [ "$(failed_versions)" = "0.7.0|0.7.0 did not answer within 3s" ]

# 3. A launchd that never stops the server: nothing is switched.
install_old
make_bundle "$staged" "$VANTREL_CORE_NEXT" 0.7.0
write_plan 60000 1000 2000
VANTREL_STANDIN_BOOTOUT_IGNORED=1 apply "a server that does not stop" 1
check "not stopped: the text ($err)" [ "$err" = "Error: could not stop the running core: $label did not stop within 2s" ]
check "not stopped: the old server still answers" wait_version "$port" 0.6.0 10
check "not stopped: nothing switched" cmp -s "$bundle/Contents/MacOS/vantrel-core" "$VANTREL_CORE_STANDIN"
check "not stopped: still staged" [ -x "$staged/Contents/MacOS/vantrel-core" ]
check "not stopped: verdict" [ "$(verdict)" = not-stopped ]
check "not stopped: failure recorded" contains "$(failed_versions)" "0.7.0|could not stop the running core"

# 4. A plan that cannot be read changes nothing.
printf '{"from_version":"0.6.0"}' >"$update/plan.json"
apply "an unreadable plan" 1
check "bad plan: the reading error ($err)" contains "$err" "Error: missing field \`to_version\`"
check "bad plan: the old server still answers" wait_version "$port" 0.6.0 10

# 5. The menu-bar app: stopped by SIGTERM to this user's copies of its
# program, started again by open with its arguments.
"$bundle/Contents/MacOS/vantrel-core" service uninstall >/dev/null 2>&1
rm -rf "$bundle" "$update"
make_app_bundle "$bundle" "$VANTREL_CORE_STANDIN" 0.6.0
make_app_bundle "$staged" "$VANTREL_CORE_NEXT" 0.7.0
app_args=(--config "$data/.cncrc" --port "$port" --host 127.0.0.1 --no-discovery --no-tls --update-url http://127.0.0.1:9)
"$E2E_DIR/../tools/open" -n -a "$bundle" --args "${app_args[@]}"
check "app: the old app answers" wait_version "$port" 0.6.0 60
mkdir -p "$update/helper"
cp "$VANTREL_CORE_STANDIN" "$update/helper/vantrel-core"
write_plan 60000 1000 30000
python3 - "$update/plan.json" "$bundle" "${app_args[@]}" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1]))
plan["strategy"] = {"kind": "mac-app", "bundle": sys.argv[2], "args": sys.argv[3:]}
json.dump(plan, open(sys.argv[1], "w"), indent=2)
PY
apply "the app hands over" 0
check "app: the new app answers" wait_version "$port" 0.7.0 10
check "app: verdict" [ "$(verdict)" = installed ]

finish
