// One GET over HTTP/2 by prior knowledge on a TLS connection (the server
// offers only "http/1.1" by ALPN, and serves HTTP/2 to a client that starts
// with its preface):
//   node h2get.js URL TOKEN BODY_FILE
// Writes the body to BODY_FILE and prints {"status", "headers"} as JSON.
'use strict';
const fs = require('fs');
const http2 = require('http2');
const tls = require('tls');

const [, , address, token, bodyFile] = process.argv;
const url = new URL(address);
setTimeout(() => {
  console.log('FAIL timed out');
  process.exit(1);
}, 30000).unref();
const session = http2.connect(url.origin, {
  createConnection: () => tls.connect({ host: url.hostname, port: url.port, rejectUnauthorized: false,
    ALPNProtocols: ['http/1.1'] }),
});
session.on('error', (e) => {
  console.log('FAIL ' + e.message);
  process.exit(1);
});
const req = session.request({ ':path': url.pathname + url.search, authorization: 'Bearer ' + token });
const chunks = [];
let head = {};
req.on('response', (h) => { head = h; });
req.on('data', (d) => chunks.push(d));
req.on('end', () => {
  fs.writeFileSync(bodyFile, Buffer.concat(chunks));
  const headers = Object.fromEntries(Object.entries(head).filter(([k]) => !k.startsWith(':')));
  console.log(JSON.stringify({ status: head[':status'], headers }));
  session.close();
});
req.end();
