// Socket.io through the proxy: connects over WebSocket only, asks the driver
// for the handshake headers it saw, then sends COUNT acknowledged echoes one
// after another and checks each answer.
//   node echoes.js URL TOKEN COUNT
// Prints the handshake headers as one JSON line, then "ok".
'use strict';
const { io } = require('socket.io-client');
const { fail, done } = require('../app');

const [, , url, token, count] = process.argv;
const total = Number(count);
const socket = io(url, { query: { token }, transports: ['websocket'], reconnection: false, forceNew: true,
  rejectUnauthorized: false });
socket.on('connect_error', (e) => fail('connect_error ' + e.message));
// A hang ends the run; the limit moves on with every answer, so a slow but
// steady machine is not cut off.
let limit = setTimeout(() => fail('no answer'), 30000);
const alive = () => {
  clearTimeout(limit);
  limit = setTimeout(() => fail('no answer after ' + got), 30000);
};
let got = 0;
socket.on('connect', () => {
  if (socket.io.engine.transport.name !== 'websocket') fail('transport ' + socket.io.engine.transport.name);
  socket.emit('whoami', (headers) => {
    console.log(JSON.stringify(headers));
    const next = () => {
      if (got === total) {
        clearTimeout(limit);
        socket.close();
        return done();
      }
      const sent = { n: got, text: 'G1 X' + got + ' \u00e9' };
      socket.emit('echo', sent, got, (a, b) => {
        if (!a || a.n !== sent.n || a.text !== sent.text || b !== sent.n) fail('echo ' + JSON.stringify([a, b]));
        got += 1;
        alive();
        next();
      });
    };
    next();
  });
});
