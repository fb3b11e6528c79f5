// What every app script of the end-to-end tests shares: the verdict it
// prints, a socket that records every event it receives, and waiting for one.
'use strict';
const { io } = require('socket.io-client');

function fail(why) {
  console.log('FAIL ' + why);
  process.exit(1);
}
function done() {
  console.log('ok');
  process.exit(0);
}
// Fails the whole script when it has not ended after `ms`.
function timeLimit(ms) {
  setTimeout(() => fail('timed out'), ms).unref();
}

// A socket.io 4 app over WebSocket that records [event, args] in `events`;
// the server's certificate is its own, so it is not checked here.
function connect(url, token) {
  const s = io(url, { query: { token }, transports: ['websocket'], reconnection: false, forceNew: true,
    rejectUnauthorized: false });
  s.events = [];
  s.onAny((event, ...args) => s.events.push([event, args]));
  s.on('connect_error', (e) => fail('connect_error ' + e.message));
  return s;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves with the first value of `pred()` that is neither undefined nor
// false; fails the script after `ms`, a limit meant for a hang, not a measure:
// the server may run under sanitizers on two busy cores.
function until(pred, what, ms = 20000) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const poll = () => {
      const hit = pred();
      if (hit !== undefined && hit !== false) return resolve(hit);
      if (Date.now() - t0 > ms) fail('no ' + (typeof what === 'function' ? what() : what));
      setTimeout(poll, 10);
    };
    poll();
  });
}
// The events a failure message lists: the periodic machine reports left out.
const quiet = (e) => !/status|state|settings|capabilities/.test(e[0]);
// The first recorded event of `s` that `pred` accepts.
const waitFor = (s, pred, what, ms = 20000) =>
  until(() => s.events.find(pred), () => what + '; saw ' + JSON.stringify(s.events.filter(quiet)).slice(0, 2000), ms);
const named = (n) => (e) => e[0] === n;
// Emits with an acknowledgement and resolves with its arguments.
const ack = (s, ...args) => new Promise((resolve) => s.emit(...args, (...a) => resolve(a)));

module.exports = { fail, done, timeLimit, connect, sleep, until, quiet, waitFor, named, ack };
