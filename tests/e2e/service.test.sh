#!/usr/bin/env bash
# vantrel-core service: the launchd agent's property list, its start, stop,
# start at login on and off, and removal, through the stand-in launchctl and
# plutil of tests/tools.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/handover_lib.sh"
trap 'stop_agents; cleanup' EXIT
make_bundle "$bundle" "$VANTREL_CORE_STANDIN" 0.6.0
core="$bundle/Contents/MacOS/vantrel-core"
plist="$HOME/Library/LaunchAgents/$label.plist"
log="$HOME/Library/Logs/Vantrel/server.log"

# Not installed: start and autostart refuse; stop is launchctl's failure.
expect_status "start without a plist" 1 "$core" service start
check "start: not installed text" [ "$err" = "Error: the service is not installed" ]
expect_status "autostart without a plist" 1 "$core" service autostart on
check "autostart: not installed text" [ "$err" = "Error: the service is not installed" ]
expect_status "stop without an agent" 1 "$core" service stop
check "stop: launchctl's failure ($err)" contains "$err" "Error: launchctl kill SIGTERM gui/$uid/$label failed"
expect_status "uninstall with nothing installed" 0 "$core" service uninstall
check "uninstall: removal line" [ "$out" = "Vantrel service removed" ]

# Default options, started by the stand-in launchd without spawning anything
# (a server with the default options would serve on the network).
export VANTREL_STANDIN_NO_SPAWN=1
expect_status "install with defaults" 0 "$core" service install
check "install: running line ($out)" [ "$out" = "Vantrel is running; logs: $log" ]
check "install: ProgramArguments exactly" [ "$(plist_get ProgramArguments)" = \
  "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$core" run --config "$HOME/Library/Application Support/Vantrel/.cncrc")" ]
check "install: RunAtLoad" [ "$(plist_get RunAtLoad)" = true ]
check "install: KeepAlive" [ "$(plist_get KeepAlive)" = '{"SuccessfulExit": false}' ]
check "install: label" [ "$(plist_get Label)" = "\"$label\"" ]
check "install: out log path" [ "$(plist_get StandardOutPath)" = "\"$log\"" ]
check "install: error log path" [ "$(plist_get StandardErrorPath)" = "\"$log\"" ]
check "install: bootstrapped and kickstarted in gui/<uid>" grep -qx "bootstrap gui/$uid $plist" "$HOME/.launchd-standin/calls.log"
check "install: kickstart" grep -qx "kickstart gui/$uid/$label" "$HOME/.launchd-standin/calls.log"
before=$(cat "$plist")

# Start at login off, then on again: the install-time keys come back.
expect_status "autostart off" 0 "$core" service autostart off
check "off: RunAtLoad false" [ "$(plist_get RunAtLoad)" = false ]
check "off: no KeepAlive" [ "$(plist_get KeepAlive)" = '"<absent>"' ]
expect_status "autostart off twice (no KeepAlive to remove)" 0 "$core" service autostart off
expect_status "autostart on" 0 "$core" service autostart on
check "on: the install-time keys" python3 - "$plist" <<PY
import plistlib, sys
now = plistlib.load(open(sys.argv[1], "rb"))
then = plistlib.loads('''$before'''.encode())
sys.exit(0 if now == then else 1)
PY
# A property list plutil cannot read is a failure, not a silent success.
printf 'not a plist' >"$plist"
expect_status "autostart on a broken plist" 1 "$core" service autostart on
check "broken plist: plutil's failure ($err)" contains "$err" "Error: plutil -replace RunAtLoad -bool true $plist failed"

# Options that differ from the defaults are carried, paths escaped.
odd="$T/a&b <c>"
mkdir -p "$odd"
printf '{}' >"$odd/.cncrc"
expect_status "install with options" 0 "$core" --config "$odd/.cncrc" --port 8443 --no-tls --machine driver --tls \
  service install --no-autostart
check "options: ProgramArguments" [ "$(plist_get ProgramArguments)" = \
  "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$core" run --config "$odd/.cncrc" --port 8443 --machine driver --tls)" ]
check "options: escaped in the file" grep -qF "$T/a&amp;b &lt;c&gt;/.cncrc" "$plist"
check "no autostart: RunAtLoad false" [ "$(plist_get RunAtLoad)" = false ]
check "no autostart: no KeepAlive" [ "$(plist_get KeepAlive)" = '"<absent>"' ]
check "no autostart: still started" [ "$(grep -c "^kickstart gui/$uid/$label" "$HOME/.launchd-standin/calls.log")" = 2 ]
expect_status "uninstall" 0 "$core" service uninstall
check "uninstall: plist gone" [ ! -e "$plist" ]
unset VANTREL_STANDIN_NO_SPAWN

# A real agent on loopback: started with XPC_SERVICE_NAME, stopped, started.
port=$(free_port)
expect_status "install a running agent" 0 "$core" --config "$data/.cncrc" --port "$port" --host 127.0.0.1 \
  --no-discovery --no-tls --update-url http://127.0.0.1:9 service install
check "agent answers" wait_version "$port" 0.6.0 60
pid=$(agent_pid)
check "agent runs as the launchd service" grep -qz "^XPC_SERVICE_NAME=$label\$" "/proc/$pid/environ"
expect_status "stop" 0 "$core" service stop
check "stop: the agent ends" bash -c "for i in \$(seq 300); do kill -0 $pid 2>/dev/null || exit 0; sleep 0.1; done; exit 1"
expect_status "start" 0 "$core" service start
check "start: answers again" wait_version "$port" 0.6.0 60
expect_status "uninstall a running agent" 0 "$core" service uninstall
check "uninstall: stops it" bash -c "p=\$(cat '$HOME/.launchd-standin/$label.pid' 2>/dev/null); [ -z \"\$p\" ] || ! kill -0 \$p 2>/dev/null"
check "uninstall: no longer answers" bash -c "! curl -s --max-time 2 http://127.0.0.1:$port/api/health >/dev/null"

# The real vantrel-core never runs a tool from the search path.
mkdir -p "$T/planted"
printf '#!/bin/sh\ntouch "%s/planted-ran"\n' "$T" >"$T/planted/launchctl"
chmod 755 "$T/planted/launchctl"
PATH="$T/planted:$PATH" "$VANTREL_CORE" service stop >/dev/null 2>&1
check "no planted launchctl runs" [ ! -e "$T/planted-ran" ]

finish
