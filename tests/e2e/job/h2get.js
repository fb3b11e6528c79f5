// Requests over HTTP/2 by prior knowledge on one TLS connection (the server
// offers only "http/1.1" by ALPN, and serves HTTP/2 to a client that starts
// with its preface):
//   node h2get.js URL TOKEN BODY_FILE [METHOD [HEADERS_JSON [COUNT]]]
// Sends COUNT requests (1 by default) one after another on the connection,
// writes the body of the last to BODY_FILE and prints one line of JSON for
// each: {"status", "headers", "bytes", "reset"}, where "reset" is the code of
// a RST_STREAM that ended the stream (0 for none or NO_ERROR). A POST sends no
// body and leaves its stream open: it reads the answer that the server gives
// from the head alone.
'use strict';
const fs = require('fs');
const http2 = require('http2');
const tls = require('tls');

const [, , address, token, bodyFile, method = 'GET', extra = '{}', count = '1'] = process.argv;
const url = new URL(address);
setTimeout(() => {
  console.log('FAIL timed out');
  process.exit(1);
}, 60000).unref();
const session = http2.connect(url.origin, {
  createConnection: () => tls.connect({ host: url.hostname, port: url.port, rejectUnauthorized: false,
    ALPNProtocols: ['http/1.1'] }),
});
session.on('error', (e) => {
  console.log('FAIL ' + e.message);
  process.exit(1);
});

function one() {
  return new Promise((resolve) => {
    const headers = { ':method': method, ':path': url.pathname + url.search, authorization: 'Bearer ' + token,
      ...JSON.parse(extra) };
    const req = session.request(headers, { endStream: method !== 'POST' });
    const chunks = [];
    let head = {};
    let ended = false;
    req.on('response', (h) => { head = h; });
    req.on('data', (d) => chunks.push(d));
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      const body = Buffer.concat(chunks);
      const fields = Object.fromEntries(Object.entries(head).filter(([k]) => !k.startsWith(':')));
      const line = { status: head[':status'], headers: fields, bytes: body.length, reset: req.rstCode || 0 };
      if (!ended) line.ended = false;
      if (head[':error']) line.error = head[':error'];
      resolve({ line, body });
    };
    req.on('end', () => {
      ended = true;
      // A POST still holds its sending side open: the answer is complete.
      if (method === 'POST') {
        finish();
        req.close();
      }
    });
    req.on('error', (e) => { head[':error'] = e.code || e.message; });
    req.on('close', finish);
  });
}

(async () => {
  let last = Buffer.alloc(0);
  for (let i = 0; i < Number(count); i++) {
    const { line, body } = await one();
    console.log(JSON.stringify(line));
    last = body;
  }
  fs.writeFileSync(bodyFile, last);
  session.close();
})();
