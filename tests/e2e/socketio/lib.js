// What the socket.io scripts share besides ../app: a client of either npm
// generation, with the server's certificate pinned to CA_FILE when it is set.
'use strict';
const fs = require('fs');
const { io: io4 } = require('socket.io-client');
const io2 = require('socket.io-client-v2');

const tls = { rejectUnauthorized: false };
if (process.env.CA_FILE) {
  tls.ca = fs.readFileSync(process.env.CA_FILE);
  tls.rejectUnauthorized = true;
  // The certificate names the server's host name, not 127.0.0.1: the pin is
  // the certificate itself.
  tls.checkServerIdentity = () => undefined;
}

// A socket of generation `version` (4 or 2) on `transports`, without
// reconnection and on a connection of its own.
function client(url, version, transports, token) {
  const opts = { query: { token }, transports, reconnection: false, forceNew: true, ...tls };
  return version === 4 ? io4(url, opts) : io2(url, { ...opts, agent: false });
}

// The transport a socket runs on now.
const transportOf = (socket) => socket.io.engine.transport.name;

module.exports = { client, transportOf };
