// The socket.io endpoint of the real vantrel-core, driven by both npm client
// generations, one case per run:
//   node core.js CASE URL TOKEN [ARG]
// Prints "ok" and exits 0 when the case holds; otherwise prints why and exits
// 1. With CA_FILE set, the server's certificate is pinned to that file.
'use strict';
const { fail, done, timeLimit, sleep, waitFor, named, ack: acked } = require('../app');
const { client, transportOf } = require('./lib');

const [, , name, url, token, arg] = process.argv;
const PORT = 'simulator';
// The lines case takes as long as the machine needs to write them: it fails
// when they stop coming (see `lines`), not after a time for the whole.
const streaming = /_lines$/.test(name || '');
timeLimit(Number(process.env.CASE_TIMEOUT_MS || (streaming ? 540000 : 30000)));
// How long the lines may stop coming before the machine counts as stuck: a
// limit for a hang, not a measure of speed.
const STALL_MS = 30000;

const connect = (version, transports, tok = token) => client(url, version, transports, tok);

// Every event the socket receives, for cases that look back.
function recording(socket) {
  socket.events = [];
  const onevent = socket.onevent;
  socket.onevent = function (packet) {
    const data = packet.data || [];
    socket.events.push([data[0], data.slice(1)]);
    onevent.call(this, packet);
  };
  return socket;
}

// Resolves once the session runs on `wanted`, after the upgrade if one is due.
function settled(socket, wanted) {
  return new Promise((resolve) => {
    if (transportOf(socket) === wanted) return resolve();
    socket.io.engine.once('upgrade', () => setTimeout(resolve, 50));
  });
}

function checkStartup(payload) {
  const keys = JSON.stringify(Object.keys(payload || {}));
  if (keys !== '["baudrates","loadedControllers","ports","protocol","version"]') fail('startup keys ' + keys);
  const { version, ...rest } = payload;
  if (JSON.stringify(rest) !== '{"baudrates":[],"loadedControllers":["Grbl"],"ports":[],"protocol":{"minClient":7,"version":7}}')
    fail('startup ' + JSON.stringify(payload));
  if (!/^[0-9]+\.[0-9]+\.[0-9]+/.test(version)) fail('startup version ' + version);
}

// Connects, receives "startup", ends on the wanted transport; an event with an
// acknowledgement is answered exactly once, "write" and "writeln" never.
async function session(version, transports, wanted) {
  const socket = recording(connect(version, transports));
  socket.on('connect_error', (e) => fail('connect_error ' + e.message));
  socket.on('error', (e) => fail('error ' + e));
  const [, [startup]] = await waitFor(socket, named('startup'), 'startup');
  checkStartup(startup);
  await settled(socket, wanted);
  if (transportOf(socket) !== wanted) fail('transport ' + transportOf(socket) + ', wanted ' + wanted);
  let answers = 0;
  let answer;
  socket.emit('write', '/dev/nothing', 'G0', () => fail('write was answered'));
  socket.emit('writeln', '/dev/nothing', 'G0', () => fail('writeln was answered'));
  socket.emit('close', '/dev/nothing', (...a) => {
    answers += 1;
    answer = a;
  });
  // A later round trip: everything before it has been handled by then.
  await acked(socket, 'close', '/dev/other');
  await sleep(300);
  if (answers !== 1) fail('answers ' + answers);
  if (JSON.stringify(answer) !== JSON.stringify(['Serial port "/dev/nothing" not accessible'])) fail('answer ' + JSON.stringify(answer));
  if (!socket.connected) fail('no longer connected');
  done();
}

// A refused token: connect_error "Unauthorized" (v4), error "Unauthorized"
// (v2), and the socket never connects.
function refused(version, transports) {
  const socket = recording(connect(version, transports));
  socket.on('connect', () => fail('connected with a refused token'));
  const judge = (message) => {
    if (message !== 'Unauthorized') fail('refusal ' + JSON.stringify(message));
    setTimeout(() => (socket.events.length ? fail('events after the refusal ' + JSON.stringify(socket.events)) : done()), 200);
  };
  if (version === 4) socket.on('connect_error', (e) => judge(e.message));
  else socket.on('error', (e) => judge(e));
}

// Opens the simulated machine and sends `count` "writeln" lines, each asking
// for an acknowledgement: the machine writes them in order, none is answered,
// and the machine's "controller:state" has the keys of a Grbl report.
async function lines(version, transports, count) {
  const socket = recording(connect(version, transports));
  socket.on('connect_error', (e) => fail('connect_error ' + e.message));
  await waitFor(socket, named('startup'), 'startup');
  await settled(socket, transports.includes('websocket') ? 'websocket' : 'polling');
  const opened = await acked(socket, 'open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open answered ' + JSON.stringify(opened));
  const [, state] = await waitFor(socket, named('controller:state'), 'controller:state');
  checkState(state);
  const sent = [];
  for (let i = 0; i < count; i++) {
    sent.push('G4 P0 (' + i + ')');
    socket.emit('writeln', PORT, sent[i], () => fail('writeln ' + i + ' was answered'));
  }
  const written = () =>
    socket.events.filter((e) => e[0] === 'serialport:write' && e[1][1] && e[1][1].source === 'client' &&
      e[1][0].startsWith('G4 P0 (')).map((e) => e[1][0]);
  // Waits as long as lines keep coming: a busy machine writes them slowly,
  // a stuck one stops.
  let seen = 0;
  let progressed = Date.now();
  for (;;) {
    const now = written().length;
    if (now >= count) break;
    if (now > seen) {
      seen = now;
      progressed = Date.now();
    } else if (Date.now() - progressed > STALL_MS) {
      fail(`the machine wrote ${now} of ${count} lines, none in the last ${STALL_MS / 1000} s`);
    }
    await sleep(20);
  }
  const got = written();
  if (got.length !== count) fail(`the machine wrote ${got.length} of ${count} lines`);
  for (let i = 0; i < count; i++) if (got[i] !== sent[i]) fail(`line ${i}: ${got[i]}, wanted ${sent[i]}`);
  const closed = await acked(socket, 'close', PORT);
  if (closed[0] !== null) fail('close answered ' + JSON.stringify(closed));
  await sleep(200);
  done();
}

// "controller:state" carries the controller type and the state; a report of
// the simulated Grbl has these keys, in byte order.
function checkState([type, state]) {
  if (type !== 'Grbl') fail('controller:state type ' + type);
  const keys = (o) => JSON.stringify(Object.keys(o || {}));
  if (keys(state) !== '["parserstate","status"]') fail('controller:state keys ' + keys(state));
  if (keys(state.parserstate) !== '["feedrate","modal","spindle","tool"]') fail('parserstate keys ' + keys(state.parserstate));
  const status = Object.keys(state.status);
  const sorted = [...status].sort();
  if (JSON.stringify(status) !== JSON.stringify(sorted)) fail('status keys out of order ' + status);
  for (const k of ['activeState', 'mpos', 'ov', 'pinState', 'subState', 'wpos'])
    if (!status.includes(k)) fail('status without ' + k + ': ' + status);
  const allowed = ['accessoryState', 'activeState', 'buf', 'feedrate', 'ln', 'mpos', 'ov', 'pinState', 'spindle',
    'subState', 'wco', 'wpos'];
  for (const k of status) if (!allowed.includes(k)) fail('status key ' + k);
  if (keys(state.status.mpos) !== '["x","y","z"]') fail('mpos keys ' + keys(state.status.mpos));
  for (const v of Object.values(state.status.mpos)) if (typeof v !== 'string') fail('mpos value ' + v);
  if (typeof state.status.activeState !== 'string' || !Number.isInteger(state.status.subState))
    fail('status ' + JSON.stringify(state.status));
}

// Stays connected and reports the moment the server ends the socket: "open"
// once connected, then "disconnect EPOCH-MS REASON". Before that it tells
// when its session began ("session EPOCH-MS PING-INTERVAL-MS") and each ping
// ("ping EPOCH-MS": sent by the server in Engine.IO 4, by the client in 3),
// so that the script can tell a disconnect at once from one at a ping.
function held(version, transports) {
  const socket = recording(connect(version, transports));
  socket.on('connect_error', (e) => fail('connect_error ' + e.message));
  const engine = socket.io.engine;
  engine.once('handshake', (open) => console.log(`session ${Date.now()} ${open.pingInterval}`));
  engine.on('ping', () => console.log(`ping ${Date.now()}`));
  waitFor(socket, named('startup'), 'startup')
    .then(() => settled(socket, transports.includes('websocket') ? 'websocket' : 'polling'))
    .then(() => console.log('open'));
  socket.on('disconnect', (reason) => {
    console.log(`disconnect ${Date.now()} ${reason}`);
    process.exit(0);
  });
}

const both = { upgrade: ['polling', 'websocket'], websocket: ['websocket'], polling: ['polling'] };
const cases = {};
for (const v of [4, 2]) {
  cases[`v${v}_upgrade`] = () => session(v, both.upgrade, 'websocket');
  cases[`v${v}_websocket`] = () => session(v, both.websocket, 'websocket');
  cases[`v${v}_polling`] = () => session(v, both.polling, 'polling');
  for (const t of Object.keys(both)) {
    cases[`v${v}_refused_${t}`] = () => refused(v, both[t]);
    cases[`v${v}_held_${t}`] = () => held(v, both[t]);
  }
  cases[`v${v}_lines`] = () => lines(v, both.upgrade, Number(arg || 1000));
}
if (!cases[name]) fail('no case ' + name);
Promise.resolve()
  .then(cases[name])
  .catch((e) => fail(String((e && e.stack) || e)));
