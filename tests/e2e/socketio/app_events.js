// The app events of the machine endpoint, from both client generations:
//   node app_events.js VERSION URL TOKEN
// The server side answers "command" with the arguments it got, job events with
// [null, body] and "open" with [options]; "write" and "writeln" never.
'use strict';
const { io: io4 } = require('socket.io-client');
const io2 = require('socket.io-client-v2');
const { fail, done, timeLimit } = require('../app');

const [, , version, url, token] = process.argv;
timeLimit(20000);
const opts = { query: { token }, reconnection: false, forceNew: true, rejectUnauthorized: false };
const socket = version === '4' ? io4(url, opts) : io2(url, opts);
socket.on('connect_error', (e) => fail('connect_error ' + e.message));
socket.on('error', (e) => fail('error ' + e));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
socket.on('startup', (payload) => {
  if (!same(payload, { protocol: { minClient: 7, version: 7 } })) fail('startup ' + JSON.stringify(payload));
  socket.emit('write', '/dev/x', 'G0', () => fail('write answered'));
  socket.emit('command', '/dev/x', 'echo', 1, { a: 2 }, (...got) => {
    if (!same(got, [1, { a: 2 }])) fail('command ' + JSON.stringify(got));
    socket.emit('open', '/dev/x', 'not options', (...o) => {
      if (!same(o, [null])) fail('open ' + JSON.stringify(o));
      socket.emit('job:check', (...j) => {
        if (!same(j, [null, null])) fail('job:check ' + JSON.stringify(j));
        for (let i = 0; i < 1000; i++) socket.emit('writeln', '/dev/x', 'G1 X' + i, () => fail('writeln answered'));
        socket.emit('job:start', { id: 'j' }, 'ignored', (...s) => {
          if (!same(s, [null, { id: 'j' }])) fail('job:start ' + JSON.stringify(s));
          setTimeout(done, 200);
        });
      });
    });
  });
});
