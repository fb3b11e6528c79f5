# What the job scripts share: a machine configuration holding one macro, and
# the lines the machine was sent, to compare with the lines of a program.

# macro_config FOLDER ID NAME PROGRAM: the machine configuration in the data
# FOLDER, with the one macro ID of that NAME and PROGRAM.
macro_config() {
  mkdir -p "$1"
  jq -cn --arg id "$2" --arg n "$3" --arg c "$4" '{macros: [{id: $id, name: $n, content: $c}]}' \
    >"$1/vantrel-config.json"
}

# written_lines LOG [OFFSET]: the lines the server wrote to the machine, in
# order, as its log tells them from byte OFFSET on, without its own polls.
written_lines() {
  tail -c +$((${2:-0} + 1)) "$1" | grep -a ' > ' | sed 's/.* > //' | tr -d '\r' \
    | grep -v -x -e '?' -e '\$G' -e '\$\$' -e '\$I' -e ''
}

# sent_form [FILE]: the lines of a program that the sender sends. Lines that
# hold only a comment carry no command and are not sent.
sent_form() {
  grep -v -x -e '' -e '[[:space:]]*' -e '[[:space:]]*([^)]*)[[:space:]]*' "$@" | tr -d '\r'
}
