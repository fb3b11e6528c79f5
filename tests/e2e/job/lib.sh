# Helpers of the job end-to-end scripts: a macro in a server's machine
# configuration to make jobs from, the history, and the lines the machine got.

# macro_config SERVER ID NAME PROGRAM: before `serve SERVER`, its machine
# configuration holds one macro with that program.
macro_config() {
  local folder="$scratch/$1/Library/Application Support/Vantrel"
  mkdir -p "$folder"
  jq -cn --arg id "$2" --arg n "$3" --arg c "$4" '{macros: [{id: $id, name: $n, content: $c}]}' \
    >"$folder/vantrel-config.json"
}

# history_of: the server's history list, as GET /api/jobs gives it.
history_of() { curl -sk -H "Authorization: Bearer $token" "$base/api/jobs"; }

# only_record SECONDS: waits until the history holds a record and prints it
# (the first, the newest); false when none came in time or there are more.
only_record() {
  local i=0 list
  while [ $i -lt $(($1 * 10)) ]; do
    list=$(history_of)
    if [ "$(jq '.jobs | length' <<<"$list" 2>/dev/null)" = 1 ]; then
      jq -c '.jobs[0]' <<<"$list"
      return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# written_lines LOG [OFFSET]: the lines the server wrote to the machine, in
# order, as its log tells them from byte OFFSET on, without its own polls. The
# log shows a line's ending as the escapes \r and \n.
written_lines() {
  tail -c +$((${2:-0} + 1)) "$1" | grep -a ' > ' | sed -e 's/.* > //' -e 's/\(\\[rn]\)*$//' | tr -d '\r' \
    | grep -v -x -e '?' -e '\$G' -e '\$\$' -e '\$I' -e ''
}

# sent_form [FILE]: the lines of a program that the sender sends. Lines that
# hold only a comment carry no command and are not sent.
sent_form() {
  grep -v -x -e '' -e '[[:space:]]*' -e '[[:space:]]*([^)]*)[[:space:]]*' "$@" | tr -d '\r'
}
