#!/usr/bin/env bash
# The version order the updater uses agrees with npm's semver on the table of
# the unit test (which leaves build metadata out: semver ignores it).
. "$(dirname "$0")/lib.sh"
need_node --bare
[ -d "$E2E_DIR/node_modules/semver" ] || { echo "npm ci in tests/e2e is needed" >&2; exit 1; }
table=$E2E_DIR/../../server/update/testdata/version-order.txt
while read -r a op b; do
  [ -n "$a" ] || continue
  got=$(cd "$E2E_DIR" && node -e '
    const s = require("semver");
    const [a, b] = process.argv.slice(1);
    if (!s.valid(a) || !s.valid(b)) { console.log("invalid"); process.exit(0); }
    console.log(["<", "=", ">"][s.compare(a, b) + 1]);' "$a" "$b")
  check "semver: $a $op $b (semver says $got)" [ "$got" = "$op" ]
done <"$table"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
