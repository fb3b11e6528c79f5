#!/usr/bin/env bash
# The program upload and the job download routes from outside, with curl (and
# node for HTTP/2 by prior knowledge) over TLS against the real server on its
# simulated machine:
# - an upload is stored byte for byte and served back by its SHA-256 in any
#   case, with its ETag and length, over HTTP/1.1 and HTTP/2;
# - a wrong SHA-256, an empty body, an announced length one past the limit
#   (answered from the head, before a byte of the body is sent) and a chunked
#   body that never ends (cut off past the limit) are refused and store
#   nothing;
# - the product of a revision, made again while it is sent, has the SHA-256
#   its checksum header names; revisions read as "+N", not as "-1", "7a" or
#   2^64; a revision that cannot be made is not ready; the provenance begins
#   with its header;
# - HEAD answers with the headers alone and starts no production, over
#   HTTP/1.1 and HTTP/2, many times over;
# - a product whose record announces another length than its body is cut off
#   (the HTTP/1.1 connection ends, the HTTP/2 stream is reset) and logged;
# - an app that goes away in the middle of a download is logged, and the
#   server serves the next request.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

need_node

serve main --pairing-at-boot --simulated-machine
pair_phone
auth=(-H "Authorization: Bearer $token")
programs=$data/programs

ask() { NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/ask.js" "$base" "$token" "$@"; }
opened=$(ask open '["simulator", {"baudrate": 115200}]')
check "the simulated machine is open ($opened)" matches "$opened" '^\[null'


sha() { sha256sum "$1" | cut -d' ' -f1; }
upper() { tr 'a-f' 'A-F' <<<"$1"; }
# upload FILE SHA256 [CURL-ARGS...]: the reply's body and status, "BODY STATUS".
upload() {
  local file=$1 hash=$2
  shift 2
  curl -sk "${auth[@]}" --max-time 120 -w ' %{http_code}' "$@" --data-binary "@$file" \
    "$base/api/job?port=simulator&name=part.nc&sha256=$hash"
}
# leftovers: what the program store holds besides stored programs and runs.
leftovers() { find "$programs" -type f ! -name '*.gcode' ! -name '*.runs.json' | wc -l; }
# settled_leftovers: 0 once the store has removed its temporaries.
no_leftovers() {
  local i
  for i in $(seq 200); do [ "$(leftovers)" = 0 ] && return 0; sleep 0.1; done
  return 1
}

# The chunked body that never ends is the slowest case: it runs beside the
# others from the start. It is cut off once it passes the limit.
other=$(printf 'G0 X5\nG0 Y5\n' | sha256sum | cut -d' ' -f1)
(yes 'G1 X1 Y1 F100' | curl -sk "${auth[@]}" --http1.1 --max-time 500 -X POST -T - -w ' %{http_code}' \
  "$base/api/job?port=simulator&sha256=$other" >"$scratch/chunked") &
chunked=$!

# The program: a few MB of long lines, far more than the sockets and the
# download's queue hold, and cheap to read.
note=$(printf '%0160d' 0 | tr 0 n)
{
  printf 'G21\nG90\nG0 X0 Y0\n'
  for i in $(seq 0 23999); do printf 'G1 X%d.%03d Y%d.5 F1200 (%s)\n' $((i % 7)) $((i % 1000)) $((i % 5)) "$note"; done
  printf 'M2\n'
} >"$scratch/part.nc"
hash=$(sha "$scratch/part.nc")
size=$(stat -c %s "$scratch/part.nc")

# Upload, stored byte for byte.
answer=$(upload "$scratch/part.nc" "$(upper "$hash")")
check "the upload answers 200 with an id and revision 1 ($answer)" \
  matches "$answer" '^\{"id":"[0-9a-f-]{36}","revision":1\} 200$'
id=$(jq -r .id <<<"${answer% *}")
check "the stored file is the upload, byte for byte" cmp -s "$programs/$hash.gcode" "$scratch/part.nc"

# The served program by its SHA-256, in either case, over both versions.
for name in "$hash" "$(upper "$hash")"; do
  got=$(curl -sk "${auth[@]}" --http1.1 -D "$scratch/head" -o "$scratch/got" -w '%{http_code} %{http_version}' \
    "$base/api/gcode/$name")
  check "GET /api/gcode ${name:0:6} answers 200 over HTTP/1.1 ($got)" [ "$got" = "200 1.1" ]
  check "GET /api/gcode ${name:0:6} gives the program's bytes" cmp -s "$scratch/got" "$scratch/part.nc"
  etag=$(tr -d '\r' <"$scratch/head" | grep -i '^etag:' | cut -d' ' -f2)
  length=$(tr -d '\r' <"$scratch/head" | grep -i '^content-length:' | cut -d' ' -f2)
  check "its ETag is the quoted SHA-256 ($etag)" [ "$etag" = "\"$hash\"" ]
  check "its length is the program's ($length)" [ "$length" = "$size" ]

  got=$(node "$E2E_DIR/job/h2get.js" "$base/api/gcode/$name" "$token" "$scratch/got")
  check "GET /api/gcode ${name:0:6} over HTTP/2 answers 200 with ETag and length ($got)" \
    [ "$(jq -c '[.status, .headers.etag, .headers["content-length"]]' <<<"$got")" = "[200,\"\\\"$hash\\\"\",\"$size\"]" ]
  check "and the program's bytes" cmp -s "$scratch/got" "$scratch/part.nc"
done
got=$(curl -sk "${auth[@]}" -w ' %{http_code}' "$base/api/gcode/$(sha /dev/null)")
check "a program that is not served is 404 ($got)" [ "$got" = '{"msg":"This program is not the one loaded."} 404' ]

# Refusals that store nothing.
printf 'G0 X5\nG0 Y5\n' >"$scratch/other.nc"
wrong=$(sha "$scratch/part.nc" | tr '0-9a-f' '1-9a-f0')
answer=$(upload "$scratch/other.nc" "$wrong")
check "a wrong SHA-256 is 422 naming both ($answer)" \
  [ "$answer" = "{\"msg\":\"The program arrived changed: its sha256 is $other, not $wrong\"} 422" ]
check "and nothing of it is stored" [ ! -e "$programs/$other.gcode" -a ! -e "$programs/$wrong.gcode" ]
: >"$scratch/empty.nc"
answer=$(upload "$scratch/empty.nc" "$(sha "$scratch/empty.nc")")
check "an empty body is 400 ($answer)" [ "$answer" = '{"msg":"Empty G-code"} 400' ]
# (Their temporaries are looked for at the end: the chunked upload beside
# them has one of its own until it is cut off.)

# An announced length one past 256 MiB: the head alone, not a byte of the
# body, gets the answer.
python3 - "$port" "$token" "$other" >"$scratch/early" 2>&1 <<'PY'
import socket, ssl, sys
port, token, sha = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
s.settimeout(30)
s.sendall(("POST /api/job?port=simulator&sha256=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Authorization: Bearer %s\r\nContent-Length: 268435457\r\n\r\n" % (sha, token)).encode())
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            length = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(body) >= int(length[0]):
                break
except socket.timeout:
    print("no answer without the body")
head, _, body = data.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), body.decode())
PY
got=$(cat "$scratch/early")
check "an announced length past the limit is 413 before the body ($got)" \
  [ "$got" = 'HTTP/1.1 413 Payload Too Large {"msg":"The program is larger than 256 MB"}' ]
# Over HTTP/2 too: the stream stays open, not a byte of its body is sent.
h2=$(node "$E2E_DIR/job/h2get.js" "$base/api/job?port=simulator&sha256=$other" "$token" "$scratch/h2early" \
  POST '{"content-length":"268435457"}')
check "over HTTP/2 too ($h2: $(cat "$scratch/h2early"))" \
  [ "$(jq -c .status <<<"$h2")" = 413 -a "$(cat "$scratch/h2early")" = '{"msg":"The program is larger than 256 MB"}' ]

check "the refusals were logged" wait_for_line "$log" "refused the program : The program is larger than 256 MB" 30

# The product of revision 1, made again while it is sent: the served job is
# ready once its validation came back.
product() { curl -sk "${auth[@]}" "$@" -w ' %{http_code}' -o "$scratch/product" -D "$scratch/head"; }
ready() {
  local i
  for i in $(seq 600); do
    [ "$(product "$base/api/job/$1/$2/product")" = ' 200' ] && return 0
    sleep 0.1
  done
  return 1
}
header() { tr -d '\r' <"$scratch/head" | grep -i "^$1:" | cut -d' ' -f2; }
check "revision 1 becomes ready" ready "$id" 1
checksum=$(header x-vantrel-checksum)
check "its body's SHA-256 is its checksum header ($checksum)" [ "$(sha "$scratch/product")" = "$checksum" ]
check "its engine is 1" [ "$(header x-vantrel-engine)" = 1 ]
check "its length is announced ($(header content-length))" [ "$(header content-length)" = "$size" ]
check "a program without operations is made as it came" cmp -s "$scratch/product" "$scratch/part.nc"
got=$(product "$base/api/job/$id/+1/product")
check "revision \"+1\" is revision 1 ($got)" [ "$got" = ' 200' -a "$(sha "$scratch/product")" = "$checksum" ]
gone='{"msg":"This revision of the job is no longer on the server."} 404'
for revision in -1 7a 18446744073709551616 2; do
  got=$(curl -sk "${auth[@]}" -w ' %{http_code}' "$base/api/job/$id/$revision/product")
  check "revision \"$revision\" is 404 ($got)" [ "$got" = "$gone" ]
done
got=$(curl -sk "${auth[@]}" -w ' %{http_code}' "$base/api/job/other-job/1/product")
check "another job's id is 404 ($got)" [ "$got" = "$gone" ]
got=$(curl -sk "${auth[@]}" "$base/api/job/$id/1/provenance")
check "the provenance begins with its header ($(head -c 40 <<<"$got"))" [ "$(head -1 <<<"$got")" = '{"version":1,"runs":[' ]

# HEAD: the headers of a download, no body, and no production.
for what in provenance product; do
  got=$(curl -sk "${auth[@]}" -I -o "$scratch/head" -w '%{http_code} %{size_download}' "$base/api/job/$id/1/$what")
  check "HEAD of the $what answers 200 without a body ($got)" [ "$got" = '200 0' ]
done
check "HEAD of the product announces its length and checksum" \
  [ "$(header content-length)" = "$size" -a "$(header x-vantrel-checksum)" = "$checksum" ]
# Over HTTP/2, on fresh connections and many times on one: HEADERS end the
# stream, with no DATA and no reset after them.
for what in provenance product; do
  for round in 1 2 3 4 5; do
    node "$E2E_DIR/job/h2get.js" "$base/api/job/$id/1/$what" "$token" "$scratch/h2head" HEAD '{}' 10
  done >"$scratch/h2heads"
  odd=$(jq -c 'select(.status != 200 or .bytes != 0 or .reset != 0 or .ended == false)' "$scratch/h2heads" | head -3)
  check "50 HEADs of the $what over HTTP/2 answer 200 without a body ($(wc -l <"$scratch/h2heads") $odd)" \
    [ "$(jq -s 'length' "$scratch/h2heads")" = 50 -a -z "$odd" ]
done
check "and the product's announces its length and checksum over HTTP/2" \
  [ "$(tail -1 "$scratch/h2heads" | jq -r '.headers["content-length"] + " " + .headers["x-vantrel-checksum"]')" = "$size $checksum" ]
got=$(node "$E2E_DIR/job/h2get.js" "$base/api/job/$id/1/product" "$token" "$scratch/h2product")
check "the product over HTTP/2 has the SHA-256 of its checksum header ($(jq -c .status <<<"$got"))" \
  [ "$(jq -c .status <<<"$got")" = 200 -a "$(sha "$scratch/h2product")" = "$checksum" ]

# An app that goes away after the first bytes: the production stops at its
# next flush, which is logged; a production started for one of the HEADs
# above would have been stopped and logged the same way, before this one.
# The app reads with a small window, so that little of the product waits in
# socket buffers, and resets the connection after 100000 bytes.
python3 - "$port" "$token" "/api/job/$id/1/product" <<'PY'
import socket, ssl, struct, sys
port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.connect(("127.0.0.1", port))
s = ctx.wrap_socket(raw, server_hostname="localhost")
s.settimeout(30)
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % (path, token)).encode())
got = 0
while got < 100000:
    chunk = s.recv(4096)
    if not chunk:
        break
    got += len(chunk)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
PY
went="cannot finish sending the job's product"
check "the early close is logged" wait_for_line "$log" "$went" 60
check "once: no HEAD started a production ($(grep -ac "$went" "$log"))" [ "$(grep -ac "$went" "$log")" = 1 ]
check "the next request is served" \
  [ "$(curl -sk "${auth[@]}" "$base/api/gcode/$hash" | sha256sum | cut -d' ' -f1)" = "$hash" ]

# A second program makes a new job. Its first move gives X alone, which a
# rotation cannot turn.
printf 'G21\nG90\nG0 X1\nG0 X1 Y1\nG1 X3 Y1 F600\nG1 X3 Y3\nG1 X1 Y3\nM2\n' >"$scratch/small.nc"
answer=$(upload "$scratch/small.nc" "$(sha "$scratch/small.nc")")
check "a second upload answers 200 ($answer)" matches "$answer" '^\{"id":"[0-9a-f-]{36}","revision":1\} 200$'
second=$(jq -r .id <<<"${answer% *}")
got=$(curl -sk "${auth[@]}" -w ' %{http_code}' "$base/api/job/$id/1/product")
check "the replaced job's revisions are gone ($got)" [ "$got" = "$gone" ]
grid='{"version":1,"operations":[{"type":"grid","version":1,"feature":"grid","params":{"columns":2,"rows":1,
  "gap":1,"pitch":{"x":10,"y":0},"kept":[[1,1],[2,1]],"order":"rows","link":{"machineZ":-1,"spindleDwellSeconds":0}}}]}'
updated=$(ask job:update "$(jq -cn --arg id "$second" --argjson r "$grid" '{id: $id, baseRevision: 1, recipe: $r}')")
check "the grid is revision 2 ($updated)" [ "$updated" = '[null,{"revision":2}]' ]
check "revision 2 becomes ready" ready "$second" 2
checksum=$(header x-vantrel-checksum)
check "the grid's body has the SHA-256 of its checksum header" [ "$(sha "$scratch/product")" = "$checksum" ]
check "and the announced length" [ "$(stat -c %s "$scratch/product")" = "$(header content-length)" ]
got=$(product "$base/api/job/$second/+2/product")
check "revision \"+2\" is revision 2 ($got)" [ "$got" = ' 200' -a "$(sha "$scratch/product")" = "$checksum" ]
got=$(product "$base/api/job/$second/1/product")
check "the kept revision 1 answers 200 ($got)" [ "$got" = ' 200' ]
check "as the program came" cmp -s "$scratch/product" "$scratch/small.nc"
# The kept revision's record is read again for each download: one that
# announces more or fewer bytes than its program gets a cut-off transfer,
# logged, over either version, and the next request is served.
kept="$data/jobs/$second/1.json"
small_size=$(stat -c %s "$scratch/small.nc")
cp "$kept" "$scratch/kept.json"
for delta in 7 -7; do
  jq -c --argjson d "$delta" '.product.size += $d' "$scratch/kept.json" >"$kept"
  curl -sk "${auth[@]}" -o "$scratch/cut" "$base/api/job/$second/1/product"
  code=$?
  check "a record $delta bytes off cuts the HTTP/1.1 transfer (curl $code, $(stat -c %s "$scratch/cut") bytes)" \
    [ "$code" != 0 -a "$(stat -c %s "$scratch/cut")" -le "$small_size" ]
  got=$(node "$E2E_DIR/job/h2get.js" "$base/api/job/$second/1/product" "$token" "$scratch/cut")
  check "and resets the HTTP/2 stream ($got)" [ "$(jq -c '[.reset, .ended]' <<<"$got")" = '[2,false]' ]
done
check "each is logged, over HTTP/1.1" \
  wait_for_line "$log" "ended the connection: its body has $small_size bytes where $((small_size + 7)) were announced" 30
check "and over HTTP/2" wait_for_line "$log" "reset: its body has $small_size bytes where $((small_size + 7)) were announced" 30
check "the longer body over HTTP/1.1" \
  wait_for_line "$log" "ended the connection: its body has more than $((small_size - 7)) bytes" 30
check "and over HTTP/2" wait_for_line "$log" "reset: its body has more than $((small_size - 7)) bytes" 30
cp "$scratch/kept.json" "$kept"
got=$(product "$base/api/job/$second/1/product")
check "the record set right serves it whole again ($got)" [ "$got" = ' 200' ]
check "byte for byte" cmp -s "$scratch/product" "$scratch/small.nc"

got=$(curl -sk "${auth[@]}" "$base/api/job/$second/2/provenance")
check "the grid's provenance begins with its header" [ "$(head -1 <<<"$got")" = '{"version":1,"runs":[' ]
check "its runs name both pieces ($(jq -c '[.runs[][2]] | map(select(. > 0)) | unique' <<<"$got"))" \
  [ "$(jq -c '[.runs[][2]] | map(select(. > 0)) | unique' <<<"$got")" = '[1,2]' ]

# Revision 3 turns the program, which its first move forbids: the revision is
# kept but never ready.
rotate='{"version":1,"operations":[{"type":"rotate","version":1,"feature":"rotate","params":{"degrees":10,
  "pivot":{"x":0,"y":0}}}]}'
updated=$(ask job:update "$(jq -cn --arg id "$second" --argjson r "$rotate" '{id: $id, baseRevision: 2, recipe: $r}')")
check "the rotation is revision 3 ($updated)" [ "$updated" = '[null,{"revision":3}]' ]
failed() {
  local i
  for i in $(seq 600); do
    [ "$(jq -r '.product.state' "$data/jobs/$second.json" 2>/dev/null)" = failed ] && return 0
    sleep 0.1
  done
  return 1
}
check "revision 3 cannot be made" failed
for what in product provenance; do
  got=$(curl -sk "${auth[@]}" -w ' %{http_code}' "$base/api/job/$second/3/$what")
  check "its $what is 409 ($got)" [ "$got" = '{"msg":"This revision of the job is not ready."} 409' ]
done
check "nothing is downloaded without a token" \
  [ "$(status_of "$base/api/job/$second/2/product")" = 401 -a "$(status_of "$base/api/gcode/$hash")" = 401 ]

wait "$chunked"
got=$(cat "$scratch/chunked")
check "a chunked body past the limit is cut off with 413 ($got)" \
  [ "$got" = '{"msg":"The program is larger than 256 MB"} 413' ]
check "no temporary of any upload stays behind" no_leftovers
check "nothing of it is stored" [ ! -e "$programs/$other.gcode" ]

finish
