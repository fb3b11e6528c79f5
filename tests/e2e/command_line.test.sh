#!/usr/bin/env bash
# Exit statuses and texts of the command line, from outside.
source "$E2E_DIR/lib.sh"
core=$VANTREL_CORE
export HOME=$scratch/home
mkdir -p "$HOME"

expect_status version 0 "$core" --version
check "version text" [ "$out" = "vantrel-core 0.6.0" ]

expect_status help 0 "$core" --help
check "help lists subcommands in order" bash -c '
  printf "%s\n" "$1" | grep -E "^  (run|pair|service|update-apply|help) " | awk "{print \$1}" | tr "\n" " " |
  grep -qx "run pair service update-apply help "' _ "$out"

expect_status "port out of range" 2 "$core" --port 65536
check "port error names the range" contains "$err" "65535"
expect_status "machine is case-sensitive" 2 "$core" --machine DRIVER
check "machine error names the values" contains "$err" "driver"
VANTREL_MACHINE=sim expect_status "machine from the environment is checked" 2 "$core"
expect_status "service alone" 2 "$core" service
check "service help on stderr" contains "$err" "autostart"
check "nothing on stdout for service alone" [ -z "$out" ]
expect_status "autostart needs on or off" 2 "$core" service autostart ON
expect_status "update-apply needs a plan" 2 "$core" update-apply
expect_status "plan and windows task exclude each other" 2 "$core" update-apply --plan p --windows-task
expect_status "windows task" 1 "$core" update-apply --windows-task
check "windows task error" [ "$err" = "Error: the update task runs on Windows only" ]

# A driver-mode start without any driver fails before anything serves.
expect_status "no driver" 1 "$core" --machine driver --no-discovery
check "no driver error" [ "$err" = "Error: no machine driver: install vantrel-driver next to this program, or pass --driver" ]
expect_status "unclosed driver quote" 1 "$core" --machine driver --driver "x 'y" --no-discovery
check "driver quote error" contains "$err" "missing closing quote"

finish
