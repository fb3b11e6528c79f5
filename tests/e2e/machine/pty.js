// App sessions against the real server driving the simulated Grbl behind a
// pseudo-terminal, opened as a serial port by its path:
//   node pty.js CASE URL TOKEN
// The environment names the port (PORT_NAME), the simulator's wire log
// (WIRE_LOG) and, for the peer case, how to start the simulator again
// (SIMULATOR, SIMULATOR_PID). Prints "ok" and exits 0 when the case holds;
// otherwise prints why and exits 1.
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');
const { fail, done, timeLimit, connect: connectTo, sleep, until, waitFor, named, ack } = require('../app');
const io2 = require('socket.io-client-v2');

const [, , name, url, token] = process.argv;
const PORT = process.env.PORT_NAME;
const WIRE = process.env.WIRE_LOG;

timeLimit(90000);
const connect = () => connectTo(url, token);
const inState = (word) => (e) => e[0] === 'controller:state' && e[1][1] && e[1][1].status &&
  e[1][1].status.activeState === word;

// The simulator's wire log: [time in µs, who, what] records.
function wire() {
  let text = '';
  try {
    text = fs.readFileSync(WIRE, 'latin1');
  } catch (e) {
    return [];
  }
  return text.split('\n').filter((l) => l).map((l) => {
    const a = l.indexOf(' ');
    const b = l.indexOf(' ', a + 1);
    return [Number(l.slice(0, a)), l.slice(a + 1, b), l.slice(b + 1)];
  });
}
// What the host wrote, polls left out (the status query and the parser-state
// query come on their own clock).
const hostWrites = () => wire().filter((r) => r[1] === 'host' && r[2] !== '?' && r[2] !== '$G').map((r) => r[2]);
// Sends, then expects exactly `bytes` (records of the wire log) as the host's
// next writes.
async function expectWire(what, send, bytes) {
  const before = hostWrites().length;
  send();
  const got = await until(() => {
    const w = hostWrites().slice(before);
    return w.length >= bytes.length ? w : undefined;
  }, what + ' on the wire; it shows ' + JSON.stringify(hostWrites().slice(before)));
  if (JSON.stringify(got.slice(0, bytes.length)) !== JSON.stringify(bytes))
    fail(what + ': the wire shows ' + JSON.stringify(got) + ', wanted ' + JSON.stringify(bytes));
}

async function open(s, options = { baudrate: 115200 }) {
  await waitFor(s, named('startup'), 'startup');
  const answer = await ack(s, 'open', PORT, options);
  if (answer[0] !== null) fail('open answered ' + JSON.stringify(answer));
  await waitFor(s, named('serialport:open'), 'serialport:open');
  return s;
}
// The simulated machine refuses far jogs while its soft limits are on.
async function noSoftLimits(s) {
  await waitFor(s, named('controller:settings'), 'controller:settings');
  s.emit('writeln', PORT, '$20=0');
  await until(() => wire().some((r) => r[1] === 'host' && r[2] === '$20=0') &&
    wire().slice(wire().findIndex((r) => r[2] === '$20=0')).some((r) => r[1] === 'machine' && r[2] === 'ok'),
  'the answer to $20=0');
}

const jogLine = '$J=G21 G91 X9999.0000 F500.000';

const cases = {
  // The port list offers the pseudo-terminal by its path, and only real ports.
  async list() {
    const a = connect();
    await waitFor(a, named('startup'), 'startup');
    a.emit('list');
    const [, [list]] = await waitFor(a, named('serialport:list'), 'serialport:list');
    const entry = list.find((p) => p.port === PORT);
    if (!entry) fail('the pty is not listed: ' + JSON.stringify(list));
    if (entry.inuse !== false || entry.bluetooth !== false || entry.manufacturer !== null || 'network' in entry)
      fail('pty entry ' + JSON.stringify(entry));
    if (list.some((p) => p.port === 'simulator')) fail('a real-port server lists the simulator');
    done();
  },

  // Open at 115200: the acknowledgement, the open, the machine's first events
  // and the answer to $$.
  async open() {
    const a = await open(connect());
    const [, [opened]] = await waitFor(a, named('serialport:open'), 'serialport:open');
    if (JSON.stringify(opened) !== JSON.stringify({ baudrate: 115200, controllerType: 'Grbl', inuse: true, port: PORT }))
      fail('serialport:open ' + JSON.stringify(opened));
    const [, [change]] = await waitFor(a, named('serialport:change'), 'serialport:change');
    if (JSON.stringify(change) !== JSON.stringify({ inuse: true, port: PORT })) fail('change ' + JSON.stringify(change));
    await waitFor(a, (e) => e[0] === 'controller:firmware' && e[1][0].family === 'Grbl', 'controller:firmware');
    await waitFor(a, named('controller:settings'), 'controller:settings');
    await waitFor(a, (e) => e[0] === 'controller:state' && e[1][0] === 'Grbl', 'controller:state');
    await waitFor(a, (e) => e[0] === 'workflow:state' && e[1][0] === 'idle', 'workflow:state idle');
    a.emit('list');
    const [, [list]] = await waitFor(a, named('serialport:list'), 'serialport:list');
    const entry = list.find((p) => p.port === PORT);
    if (!entry || entry.inuse !== true || entry.baudrate !== 115200) fail('open port listed as ' + JSON.stringify(entry));
    await expectWire('$$', () => a.emit('writeln', PORT, '$$'), ['$$']);
    await waitFor(a, (e) => e[0] === 'serialport:read' && /^\$110=[0-9.]+ \(X-axis maximum rate, mm\/min\)$/.test(e[1][0]),
      '$110 line');
    done();
  },

  // Each manual command puts exactly its bytes on the wire.
  async bytes() {
    const a = await open(connect());
    await noSoftLimits(a);
    const command = (...args) => () => a.emit('command', PORT, ...args);
    await expectWire('jog:start', command('jog:start', { axes: { x: 1 }, feedrate: 500 }), [jogLine]);
    await waitFor(a, inState('Jog'), 'the Jog state');
    await expectWire('jog:stop', command('jog:stop'), ['\\x85']);
    await until(() => a.events.slice(a.events.findIndex(inState('Jog'))).find(inState('Idle')), 'Idle after jog:stop');
    const overrides = [
      ['feedOverride', 10, '\\x91'], ['feedOverride', -10, '\\x92'], ['feedOverride', 1, '\\x93'],
      ['feedOverride', -1, '\\x94'], ['feedOverride', 0, '\\x90'],
      ['spindleOverride', 10, '\\x9a'], ['spindleOverride', -10, '\\x9b'], ['spindleOverride', 1, '\\x9c'],
      ['spindleOverride', -1, '\\x9d'], ['spindleOverride', 0, '\\x99'],
    ];
    for (const [cmd, value, byte] of overrides) await expectWire(`${cmd} ${value}`, command(cmd, value), [byte]);
    // Values off the table send nothing: the next byte is the one after them.
    await expectWire('feedOverride 5, then 10', () => {
      a.emit('command', PORT, 'feedOverride', 5);
      a.emit('command', PORT, 'feedOverride', 10);
    }, ['\\x91']);
    // Homing from the start position takes the simulated machine half a
    // minute: a reset breaks it off (an alarm), and unlock clears the alarm.
    await expectWire('homing', command('homing'), ['$H']);
    await waitFor(a, inState('Home'), 'the Home state');
    await expectWire('reset', command('reset'), ['\\x18']);
    await waitFor(a, (e) => e[0] === 'controller:alarm' || inState('Alarm')(e), 'the alarm of the broken-off homing');
    await expectWire('unlock', command('unlock'), ['$X']);
    await until(() => a.events.slice(a.events.findIndex(inState('Alarm'))).find(inState('Idle')), 'Idle after unlock');
    done();
  },

  // An app that leaves while its jog runs: the jog is cancelled on the wire.
  async leave() {
    const a = await open(connect());
    await noSoftLimits(a);
    const b = await open(connect(), {});
    await expectWire('jog:start', () => b.emit('command', PORT, 'jog:start', { axes: { y: -1 }, feedrate: 300 }),
      ['$J=G21 G91 Y-9999.0000 F300.000']);
    await waitFor(a, inState('Jog'), 'the Jog state');
    await expectWire('the leave', () => b.disconnect(), ['\\x85']);
    await until(() => a.events.slice(a.events.findIndex(inState('Jog'))).find(inState('Idle')), 'Idle after the leave');
    done();
  },

  // 300 lines written while idle: all of them reach the machine, in order,
  // and the machine never holds more than its buffer.
  async program() {
    const a = await open(connect());
    await waitFor(a, named('controller:settings'), 'controller:settings');
    const lines = [];
    for (let i = 0; i < 300; i++) lines.push(`G1 X${(i % 2) * 2} Y${i % 7} F${9000 + i}`);
    const before = hostWrites().length;
    for (const line of lines) a.emit('writeln', PORT, line);
    await until(() => {
      const w = hostWrites().slice(before);
      return w.length >= lines.length ? w : undefined;
    }, 'the 300 lines on the wire; it shows ' + (hostWrites().length - before), 30000);
    const got = hostWrites().slice(before, before + lines.length);
    if (JSON.stringify(got) !== JSON.stringify(lines)) {
      const i = got.findIndex((l, k) => l !== lines[k]);
      fail(`line ${i} reached the machine as ${JSON.stringify(got[i])}, wanted ${JSON.stringify(lines[i])}`);
    }
    // The moves run for a few seconds; the next case wants the machine idle.
    const run = await waitFor(a, inState('Run'), 'the Run state');
    await until(() => a.events.slice(a.events.indexOf(run)).find(inState('Idle')), 'Idle after the moves', 30000);
    const peak = Math.max(0, ...wire().filter((r) => r[1] === 'unanswered').map((r) => Number(r[2])));
    if (peak > 127) fail(`the machine held ${peak} unanswered bytes (its buffer holds 127)`);
    done();
  },

  // The same machine through a socket.io 2 client.
  async v2() {
    const s = io2(url, { query: { token }, transports: ['websocket'], reconnection: false, forceNew: true,
      rejectUnauthorized: false, agent: false });
    s.events = [];
    for (const n of ['startup', 'serialport:open', 'serialport:read', 'controller:state'])
      s.on(n, (...args) => s.events.push([n, args]));
    s.on('error', (e) => fail('error ' + e));
    await open(s);
    await expectWire('$I', () => s.emit('writeln', PORT, '$I'), ['$I']);
    await waitFor(s, (e) => e[0] === 'serialport:read' && /^\[VER:1\.1/.test(e[1][0]), 'the [VER: line');
    await expectWire('feedOverride 10', () => s.emit('command', PORT, 'feedOverride', 10), ['\\x91']);
    await waitFor(s, (e) => e[0] === 'controller:state' && e[1][0] === 'Grbl', 'controller:state');
    done();
  },

  // The machine goes away: members hear "serialport:close" then
  // "serialport:change", everyone else the change; the remembered port opens
  // again on its own once the machine is back.
  async peer() {
    const a = await open(connect());
    const c = connect();
    await waitFor(c, named('startup'), 'startup c');
    process.kill(Number(process.env.SIMULATOR_PID), 'SIGKILL');
    const closed = await waitFor(a, (e) => e[0] === 'serialport:close', 'serialport:close');
    if (JSON.stringify(closed[1][0]) !== JSON.stringify({ inuse: false, port: PORT })) fail('close ' + JSON.stringify(closed));
    const changeA = await waitFor(a, (e) => e[0] === 'serialport:change' && e[1][0].inuse === false, 'change (a)');
    if (a.events.indexOf(changeA) < a.events.indexOf(closed)) fail('change before close');
    const [, [changeC]] = await waitFor(c, (e) => e[0] === 'serialport:change', 'change (c)');
    if (JSON.stringify(changeC) !== JSON.stringify({ inuse: false, port: PORT })) fail('change c ' + JSON.stringify(changeC));
    if (c.events.some(named('serialport:close'))) fail('a socket that never opened got serialport:close');
    await sleep(300);
    const back = spawn(process.env.SIMULATOR, ['--link', PORT, '--log', WIRE], { stdio: ['ignore', 'pipe', 'inherit'] });
    process.on('exit', () => back.kill('SIGTERM'));
    await new Promise((r) => back.stdout.once('data', r));
    const t0 = Date.now();
    await waitFor(c, (e) => e[0] === 'serialport:change' && e[1][0].inuse === true, 'the reopen', 30000);
    const took = Date.now() - t0;
    console.error(`the remembered port opened again ${took} ms after the machine came back`);
    // The reconnect looks every 5 s; the open itself takes a moment more, a
    // few seconds on a slow machine with the server under sanitizers.
    if (took > 8000) fail(`reopened after ${took} ms`);
    a.emit('list');
    const [, [list]] = await waitFor(a, named('serialport:list'), 'serialport:list');
    if (!list.some((p) => p.port === PORT && p.inuse === true)) fail('after the reopen ' + JSON.stringify(list));
    done();
  },
};

(cases[name] || (() => fail('no case ' + name)))().catch((e) => fail(String(e && e.stack || e)));
