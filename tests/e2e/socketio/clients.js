// Drives a socket.io endpoint with the real npm clients, one case per run:
//   node clients.js CASE URL [TOKEN]
// Prints one line "ok" and exits 0 when the case holds; otherwise prints why
// and exits 1. URL is the server's origin (http://127.0.0.1:PORT or https://...).
'use strict';
const { fail, done, timeLimit } = require('../app');
const { client, transportOf } = require('./lib');

const [, , name, url, token = 'good'] = process.argv;
timeLimit(20000);

const connect = (version, transports, tok = token) => client(url, version, transports, tok);

// Connects, waits for "startup", checks the transport it ends on, then checks
// one acknowledged event (answered once), that "writeln" is never answered,
// and that `lines` lines arrive in order.
function session(version, transports, wanted, lines) {
  const socket = connect(version, transports);
  let acks = 0;
  socket.on('connect_error', (e) => fail('connect_error ' + e.message));
  socket.on('error', (e) => fail('error ' + e));
  socket.on('startup', (payload) => {
    if (!payload || payload.hello !== 'world') fail('startup payload ' + JSON.stringify(payload));
    const check = () => {
      const t = transportOf(socket);
      if (t !== wanted) fail('transport ' + t + ', wanted ' + wanted);
      socket.emit('writeln', '/dev/x', 'never answered', () => fail('writeln was answered'));
      socket.emit('echo', { n: 1, text: 'h\u00e9llo \ud83d\ude00' }, 'two', (a, b) => {
        acks += 1;
        if (a.n !== 1 || a.text !== 'h\u00e9llo \ud83d\ude00' || b !== 'two')
          fail('echo ' + JSON.stringify([a, b]));
        echoLong(socket, () => {
          for (let i = 0; i < lines; i++) socket.emit('line', i);
          socket.emit('count', (n) => {
            if (n !== lines) fail('server saw ' + n + ' lines in order, wanted ' + lines);
            setTimeout(() => (acks === 1 ? done() : fail('acks ' + acks)), 200);
          });
        });
      });
    };
    if (wanted === 'websocket' && transportOf(socket) !== 'websocket') {
      socket.io.engine.once('upgrade', () => setTimeout(check, 50));
    } else {
      check();
    }
  });
}

// Events of many lengths, a few bytes either side of where the server's
// first read of a message ends and far beyond, with characters of several
// bytes wherever the cut falls: each comes back whole, in order.
function echoLong(socket, then) {
  const lengths = [];
  for (let n = 200; n <= 300; n += 7) lengths.push(n);
  lengths.push(4096, 100000);
  let next = 0;
  const one = () => {
    if (next === lengths.length) return then();
    const n = lengths[next++];
    const text = 'x'.repeat(n % 5) + Array.from('\u00e9\ud83d\ude00\u4e2d'.repeat(n)).slice(0, n).join('');
    socket.emit('echo', text, (back) => (back === text ? one() : fail('long echo of ' + n + ' came back changed')));
  };
  one();
}

// A refused token: connect_error "Unauthorized" (v4), error "Unauthorized" (v2).
function refused(version, transports) {
  const socket = connect(version, transports, 'bad');
  socket.on('connect', () => fail('connected with a bad token'));
  if (version === 4) {
    socket.on('connect_error', (e) => (e.message === 'Unauthorized' ? done() : fail(e.message)));
  } else {
    socket.on('error', (e) => (e === 'Unauthorized' ? done() : fail('error ' + e)));
  }
}

// The server ends the socket: the client hears "io server disconnect".
function kicked(version, transports) {
  const socket = connect(version, transports);
  socket.on('startup', () => socket.emit('kick'));
  socket.on('disconnect', (reason) =>
    reason === 'io server disconnect' ? done() : fail('reason ' + reason));
}

const cases = {
  v4_upgrade: () => session(4, ['polling', 'websocket'], 'websocket', 1000),
  v4_websocket: () => session(4, ['websocket'], 'websocket', 100),
  v4_polling: () => session(4, ['polling'], 'polling', 100),
  v2_upgrade: () => session(2, ['polling', 'websocket'], 'websocket', 1000),
  v2_websocket: () => session(2, ['websocket'], 'websocket', 100),
  v2_polling: () => session(2, ['polling'], 'polling', 100),
  v4_refused: () => refused(4, ['polling', 'websocket']),
  v4_refused_ws: () => refused(4, ['websocket']),
  v2_refused: () => refused(2, ['polling', 'websocket']),
  v2_refused_ws: () => refused(2, ['websocket']),
  v4_kicked: () => kicked(4, ['polling', 'websocket']),
  v4_kicked_polling: () => kicked(4, ['polling']),
  v2_kicked: () => kicked(2, ['websocket']),
};
if (!cases[name]) fail('no case ' + name);
cases[name]();
