#!/usr/bin/env bash
# The HTTPS front door of the real server: health, the route table's method
# and token rules, TLS versions and ALPN, the pinned certificate, plain HTTP on
# the TLS port, bodies refused before they are read, and HTTP/2 by prior
# knowledge with TLS off.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

serve tls
B=$base
check "TLS is on" contains "$B" "https://"

# Health: keys and values in order, without a token.
health=$(curl -sk "$B/api/health")
health_shape='^\{"driver":"running","protocol":\{"minClient":7,"version":7\},"startedAt":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z","status":"ok","uptime":[0-9]+,"version":"[0-9.]+"\}$'
check "health body ($health)" matches "$health" "$health_shape"
head=$(curl -sk -I "$B/api/health")
check "HEAD answers as GET without a body" bash -c "grep -qi '^content-length: ${#health}' <<<'$head' && grep -q '^HTTP/1.1 200' <<<'$head'"
check "HEAD sends no body" [ "$(curl -sk --head "$B/api/health" -o /dev/null -w '%{size_download}')" = 0 ]

post=$(curl -sk -i -X POST "$B/api/health")
check "POST health is 405" grep -q '^HTTP/1.1 405' <<<"$post"
check "405 names GET, HEAD" grep -qi '^allow: GET, HEAD' <<<"$post"

# The table's refusals.
unauth=$(curl -sk -i "$B/api/anything")
check "no token: 401" grep -q '^HTTP/1.1 401' <<<"$unauth"
check "401 content type" grep -qi '^content-type: text/plain; charset=utf-8' <<<"$unauth"
check "401 body" [ "$(curl -sk "$B/api/anything")" = Unauthorized ]
check "no WWW-Authenticate" bash -c "! grep -qi '^www-authenticate' <<<'$unauth'"
check "GET /api without token: 401" [ "$(status_of "$B/api")" = 401 ]
check "favicon 404" [ "$(status_of "$B/favicon.ico")" = 404 ]
check "/apix 404" [ "$(status_of "$B/apix")" = 404 ]
check "health with a slash is unknown: 401" [ "$(status_of "$B/api/health/")" = 401 ]
check "token route without token: 401" [ "$(status_of "$B/api/pair/pending")" = 401 ]
check "malformed body without token: 401" \
  [ "$(status_of -X POST -H 'Content-Type: application/json' --data '{nope' "$B/api/pair/approve")" = 401 ]
check "method before token: GET approve is 405" [ "$(status_of "$B/api/pair/approve")" = 405 ]
root=$(curl -sk -i "$B/")
check "root text" bash -c "tail -c 30 <<<'$root' | grep -q 'vantrel-server v[0-9.]* — OK'"
check "root content type" grep -qi '^content-type: text/plain'$'\r' <<<"$root"

# The first device pairs at once; its token opens the protected routes.
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Bench","clientUUID":"e2e-front-door"}' "$B/api/pair/request")
token=$(json_field "$paired" token)
check "first device paired ($paired)" [ "$(json_field "$paired" status)" = paired ]
check "token on a protected route" [ "$(curl -sk -H "Authorization: Bearer $token" "$B/api/pair/pending")" = '{"request":null}' ]
check "token in lower-case scheme" [ "$(status_of -H "Authorization: bearer $token" "$B/api/pair/pending")" = 200 ]
check "token in the cookie" [ "$(status_of -H "Cookie: auth_token=$token" "$B/api/pair/pending")" = 200 ]
check "another scheme: 401" [ "$(status_of -H "Authorization: Basic $token" "$B/api/pair/pending")" = 401 ]
check "a changed token: 401" [ "$(status_of -H "Authorization: Bearer ${token}x" "$B/api/pair/pending")" = 401 ]
check "valid token, unknown /api route: 404" [ "$(status_of -H "Authorization: Bearer $token" "$B/api/nothing-here")" = 404 ]
check "valid token, unknown route: empty body" [ -z "$(curl -sk -H "Authorization: Bearer $token" "$B/api/nothing-here")" ]

# Bodies: an unauthenticated 100 MB upload is refused after its head and never
# read; an open route refuses a body above its 2 MiB limit before reading it.
big=$scratch/big
head -c 100000000 /dev/zero >"$big"
# (curl -T streams the file; size_upload tells how much of it the server took.)
sent=$(curl -sk -o /dev/null -w '%{http_code} %{size_upload}' -X POST -H 'Content-Type: application/json' \
  -T "$big" "$B/api/pair/approve")
check "100 MB without token: 401 ($sent)" [ "${sent% *}" = 401 ]
check "100 MB refused without being read ($sent)" [ "${sent#* }" -lt 5000000 ]
sent=$(curl -sk -o /dev/null -w '%{http_code} %{size_upload}' -H 'Expect:' -X POST -T "$big" "$B/api/pair/approve")
check "100 MB without Expect, without token: 401 ($sent)" [ "${sent% *}" = 401 ]
check "100 MB without Expect: at most the drained part is taken ($sent)" [ "${sent#* }" -lt 20000000 ]
head -c 3000000 /dev/zero >"$big"
got=$(status_of -X POST -H 'Content-Type: application/json' --data-binary "@$big" "$B/api/pair/request")
check "3 MB on an open route: 413 ($got)" [ "$got" = 413 ]
check "the server still answers" [ "$(status_of "$B/api/health")" = 200 ]

# TLS versions, ALPN and the pinned certificate.
check "TLS 1.2" [ "$(status_of --tlsv1.2 --tls-max 1.2 "$B/api/health")" = 200 ]
check "TLS 1.3" [ "$(status_of --tlsv1.3 "$B/api/health")" = 200 ]
alpn=$(openssl s_client -connect "127.0.0.1:$port" -alpn http/1.1 </dev/null 2>/dev/null)
check "ALPN http/1.1 agreed" grep -q 'ALPN protocol: http/1.1' <<<"$alpn"
noalpn=$(openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null)
check "no ALPN is served too" grep -q 'No ALPN negotiated' <<<"$noalpn"
served=$(openssl x509 -noout -fingerprint -sha256 <<<"$alpn" | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
info=$(curl -sk "$B/api/pair/info")
check "served certificate is the advertised one" [ "sha256:$served" = "$(json_field "$info" tlsFingerprint)" ]
pin=$(openssl x509 -pubkey -noout -in "$data/vantrel-cert.pem" | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
check "pinned public key accepted" [ "$(status_of --pinnedpubkey "sha256//$pin" "$B/api/health")" = 200 ]
check "another pin refused" [ "$(status_of --pinnedpubkey "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "$B/api/health")" = 000 ]

# Plain HTTP on the TLS port gets no HTTP reply; the next TLS client is served.
plain=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/health")
check "plain HTTP gets no reply ($plain)" [ "$plain" = 000 ]
check "next TLS client served" [ "$(status_of "$B/api/health")" = 200 ]
check "handshake failure logged" wait_for_line "$log" "TLS handshake with 127.0.0.1:" 30

# With TLS off: HTTP/2 by prior knowledge, several streams on one connection.
serve plain --no-tls
P=$base
check "TLS is off" contains "$P" "http://"
check "TLS-off warning" grep -q "TLS disabled: pairing tokens and G-code travel in clear text on the network" "$log"
# (curl 7.88 cannot reuse a prior-knowledge connection, so one request each;
# nghttp sends all its streams on one connection.)
h2=$(curl -s --http2-prior-knowledge -o /dev/null -w '%{http_version} %{http_code}' "$P/api/health")
check "curl: HTTP/2 by prior knowledge ($h2)" [ "$h2" = "2 200" ]
ng=$(nghttp -v "$P/api/health" "$P/api/pair/info" "$P/api/anything" "$P/favicon.ico" 2>&1)
check "nghttp: four streams answered" [ "$(grep -c 'recv HEADERS frame' <<<"$ng")" = 4 ]
check "nghttp: one connection" [ "$(grep -c 'Connected' <<<"$ng")" = 1 ]
check "nghttp: 401 on a stream" grep -q ':status: 401' <<<"$ng"
check "nghttp: 404 on a stream" grep -q ':status: 404' <<<"$ng"
h2post=$(curl -s -i --http2-prior-knowledge -X POST "$P/api/health")
check "HTTP/2 405 with Allow" bash -c "grep -q '^HTTP/2 405' <<<'$h2post' && grep -qi '^allow: GET, HEAD' <<<'$h2post'"
# (curl 7.88 takes the reset that follows an early reply for an error.)
# A body a little above the limit is read to its end and thrown away; a
# larger one is stopped with NO_ERROR once a bounded amount was discarded.
h2big=$(nghttp -v -d "$big" "$P/api/pair/request" 2>&1)
check "HTTP/2 body above the limit: 413" grep -q ':status: 413' <<<"$h2big"
check "HTTP/2 body a little above the limit read to its end" bash -c "! grep -q 'recv RST_STREAM frame' <<<'$h2big'"
head -c 40000000 /dev/zero >"$scratch/huge"
h2huge=$(nghttp -v -d "$scratch/huge" "$P/api/pair/request" 2>&1)
check "HTTP/2 huge body: 413" grep -q ':status: 413' <<<"$h2huge"
check "HTTP/2 huge upload stopped with NO_ERROR" bash -c "grep -A1 'recv RST_STREAM frame' <<<'$h2huge' | grep -q 'error_code=NO_ERROR'"
rm -f "$scratch/huge"
h2pair=$(curl -s --http2-prior-knowledge -X POST --data '{"deviceName":"h2","clientUUID":"h2-uuid"}' "$P/api/pair/request")
check "HTTP/2 request with a body ($h2pair)" [ "$(json_field "$h2pair" status)" = paired ]
check "plain info scheme" [ "$(json_field "$(curl -s "$P/api/pair/info")" scheme)" = http ]
check "plain info fingerprint empty" [ "$(json_field "$(curl -s "$P/api/pair/info")" tlsFingerprint)" = "" ]

finish
