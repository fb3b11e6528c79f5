// One app against the real server, for the configuration end-to-end script:
//   node app.js CASE URL TOKEN [ARG]
// Prints its result on the last line of its output and exits 0, or prints
// "FAIL why" and exits 1. "ready" is printed once the app is connected.
'use strict';
const { io } = require('socket.io-client');

const [, , name, url, token, arg] = process.argv;
const PORT = 'simulator';

function fail(why) {
  console.log('FAIL ' + why);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 50000).unref();

function connect() {
  const s = io(url, { query: { token }, transports: ['websocket'], reconnection: false, forceNew: true,
    rejectUnauthorized: false });
  s.events = [];
  s.onAny((event, ...args) => s.events.push([event, args]));
  s.on('connect_error', (e) => fail('connect_error ' + e.message));
  return s;
}
function waitFor(s, pred, what, ms = 30000) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const poll = () => {
      const hit = s.events.find(pred);
      if (hit) return resolve(hit);
      if (Date.now() - t0 > ms) fail('no ' + what + '; saw ' + JSON.stringify(s.events.map((e) => e[0])));
      setTimeout(poll, 20);
    };
    poll();
  });
}
const named = (n) => (e) => e[0] === n;
const ack = (s, ...args) => new Promise((resolve) => s.emit(...args, (...a) => resolve(a)));

async function open() {
  const a = connect();
  await waitFor(a, named('startup'), 'startup');
  const answer = await ack(a, 'open', PORT, { baudrate: 115200 });
  if (answer[0] !== null) fail('open answered ' + JSON.stringify(answer));
  await waitFor(a, named('serialport:open'), 'serialport:open');
  await waitFor(a, named('controller:state'), 'controller:state');
  return a;
}

const cases = {
  // Waits for one "machine:settings" and prints its payload.
  async listen() {
    const a = connect();
    await waitFor(a, named('startup'), 'startup');
    console.log('ready');
    const [, payload] = await waitFor(a, named('machine:settings'), 'machine:settings');
    console.log(JSON.stringify(payload));
  },
  // Runs the macro ARG and prints the lines the controller was sent for it.
  async macro() {
    const a = await open();
    a.emit('command', PORT, 'macro:run', arg, {});
    await waitFor(a, (e) => e[0] === 'serialport:write' && e[1][0] === 'G91', 'the macro\'s last line');
    const written = a.events.filter((e) => e[0] === 'serialport:write' && e[1][0] !== '?' &&
      !String(e[1][0]).startsWith('$')).map((e) => e[1][0]);
    // Every line was answered: the machine is idle again.
    await waitFor(a, (e) => e[0] === 'controller:state' && JSON.stringify(e[1][1]).includes('"Idle"'), 'Idle');
    console.log(JSON.stringify(written));
  },
  // Probes the grid ARG (JSON) and prints the events' names and the map.
  async autolevel() {
    const a = await open();
    // Only what follows the start: a joining app is replayed the last map.
    a.events = [];
    a.emit('command', PORT, 'autolevel:start', JSON.parse(arg));
    const [, [map]] = await waitFor(a, (e) => e[0] === 'autolevel:map' || e[0] === 'autolevel:error', 'the end');
    const names = a.events.filter((e) => e[0].startsWith('autolevel:')).map((e) => e[0]);
    const error = a.events.find(named('autolevel:error'));
    console.log(JSON.stringify({ names, map, error: error ? error[1][0] : null }));
  },
};

const run = cases[name];
if (!run) fail('no case ' + name);
run().then(() => process.exit(0), (e) => fail(String(e && e.stack || e)));
