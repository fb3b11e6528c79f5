// One app session against the real server on the port "simulator":
//   node walk.js CASE URL TOKEN
// Prints "ok" and exits 0 when the case holds; otherwise prints why and exits 1.
'use strict';
const { fail, done, timeLimit, connect: connectTo, until, waitFor, named, ack } = require('../app');

const [, , name, url, token] = process.argv;
const PORT = process.env.PORT_NAME || 'simulator';

timeLimit(60000);
const connect = () => connectTo(url, token);

async function openFirst() {
  const a = connect();
  const [, [startup]] = await waitFor(a, named('startup'), 'startup');
  if (JSON.stringify(startup.loadedControllers) !== '["Grbl"]' || startup.ports.length !== 0)
    fail('startup ' + JSON.stringify(startup));
  a.emit('list');
  const [, [list]] = await waitFor(a, named('serialport:list'), 'serialport:list');
  if (!list.some((p) => p.port === PORT)) fail('list ' + JSON.stringify(list));
  const answer = await ack(a, 'open', PORT, { baudrate: 115200 });
  if (answer[0] !== null) fail('open answered ' + JSON.stringify(answer));
  await waitFor(a, named('serialport:open'), 'serialport:open');
  // Continuous jogs run to 9999 units, past the soft limits the simulated
  // machine starts with.
  a.emit('writeln', PORT, '$20=0');
  await waitFor(a, (e) => e[0] === 'serialport:write' && e[1][0] === '$20=0', 'the write of $20=0');
  return a;
}

const cases = {
  // Open, the events that follow, $$ and a jog.
  async walk() {
    const a = await openFirst();
    const [, [open]] = await waitFor(a, named('serialport:open'), 'open');
    if (JSON.stringify(open) !== JSON.stringify({ baudrate: 115200, controllerType: 'Grbl', inuse: true, port: PORT }))
      fail('serialport:open ' + JSON.stringify(open));
    await waitFor(a, (e) => e[0] === 'controller:firmware' && e[1][0].family === 'Grbl', 'controller:firmware');
    await waitFor(a, named('controller:settings'), 'controller:settings');
    await waitFor(a, named('controller:state'), 'controller:state');
    await waitFor(a, named('workflow:state'), 'workflow:state');
    a.emit('writeln', PORT, '$$');
    await waitFor(a, (e) => e[0] === 'serialport:write' && e[1][0] === '$$' && e[1][1].source === 'client', 'echo of $$');
    await waitFor(a, (e) => e[0] === 'serialport:read' && e[1][0] === '$110=500.000 (X-axis maximum rate, mm/min)' ||
      (e[0] === 'serialport:read' && /^\$110=[0-9.]+ \(X-axis maximum rate, mm\/min\)$/.test(e[1][0])), '$110 line');
    a.emit('command', PORT, 'jog:start', { axes: { x: 1 }, feedrate: 500 });
    await waitFor(a, (e) => e[0] === 'controller:state' && e[1][1].status && e[1][1].status.activeState === 'Jog' ||
      (e[0] === 'controller:state' && JSON.stringify(e[1][1]).includes('"Jog"')), 'the Jog state');
    a.emit('command', PORT, 'jog:stop');
    await waitFor(a, (e) => e[0] === 'controller:state' && JSON.stringify(e[1][1]).includes('"Idle"') &&
      a.events.indexOf(e) > a.events.findIndex((x) => JSON.stringify(x).includes('"Jog"')), 'Idle after the jog');
    // A command for another port is refused.
    const refused = await ack(a, 'open', '/dev/ttyNOPE', {});
    if (refused[0] !== `This server already drives the machine on ${PORT}. Close it first.`) fail('second port ' + refused);
    const [, [rej]] = await waitFor(a, named('command:rejected'), 'command:rejected');
    if (JSON.stringify(Object.keys(rej)) !== '["command","port","reason"]') fail('rejected keys ' + Object.keys(rej));
    done();
  },

  // A second app joins: one change to all, the replay in order to the joiner.
  async join() {
    const a = await openFirst();
    await waitFor(a, named('controller:settings'), 'settings');
    const b = connect();
    await waitFor(b, named('startup'), 'startup b');
    const before = a.events.filter(named('serialport:change')).length;
    const answer = await ack(b, 'open', PORT, {});
    if (answer[0] !== null) fail('join answered ' + JSON.stringify(answer));
    // The replay: startup and the eleven events that follow it.
    await until(() => b.events.length >= 12, () => 'the replay; saw ' + JSON.stringify(b.events.map((e) => e[0])));
    const order = b.events.map((e) => e[0]).filter((n) => n !== 'startup' && n !== 'controller:state' ||
      false);
    const replay = b.events.map((e) => e[0]).slice(1, 12);
    const want = ['serialport:open', 'controller:settings', 'controller:capabilities', 'controller:firmware',
      'controller:state', 'feeder:status', 'sender:status', 'job:unloaded', 'workflow:state',
      'singleblock:state', 'homing:state'];
    if (JSON.stringify(replay) !== JSON.stringify(want)) fail('replay ' + JSON.stringify(replay) + ' ' + order.length);
    if (a.events.filter(named('serialport:change')).length !== before) fail('a join sent serialport:change');
    if (b.events.some(named('serialport:change'))) fail('the joiner got serialport:change');
    // Both see the machine's events from now on.
    b.emit('command', PORT, 'statusreport');
    b.emit('writeln', PORT, '?');
    await waitFor(a, (e) => e[0] === 'serialport:write' && e[1][0] === '?', 'a sees b\'s write');
    done();
  },

  // An app that leaves while it jogs: the jog is cancelled.
  async leave() {
    const a = await openFirst();
    const b = connect();
    await waitFor(b, named('startup'), 'startup b');
    await ack(b, 'open', PORT, {});
    b.emit('command', PORT, 'jog:start', { axes: { x: 1 }, feedrate: 300 });
    await waitFor(a, (e) => e[0] === 'controller:state' && JSON.stringify(e[1][1]).includes('"Jog"'), 'Jog');
    b.disconnect();
    await waitFor(a, (e) => e[0] === 'controller:state' && JSON.stringify(e[1][1]).includes('"Idle"') &&
      a.events.indexOf(e) > a.events.findIndex((x) => JSON.stringify(x).includes('"Jog"')), 'Idle after the leave');
    done();
  },

  // Close: the acknowledgement, then close and change.
  async close() {
    const a = await openFirst();
    const answer = await ack(a, 'close', PORT);
    if (answer[0] !== null) fail('close answered ' + JSON.stringify(answer));
    await waitFor(a, (e) => e[0] === 'serialport:close' && e[1][0].inuse === false, 'serialport:close');
    await waitFor(a, (e) => e[0] === 'serialport:change' && e[1][0].inuse === false, 'serialport:change false');
    done();
  },

  // Stay connected with the port open until killed.
  async hold() {
    await openFirst();
    console.log('open');
  },
};

(cases[name] || (() => fail('no case ' + name)))().catch((e) => fail(String(e && e.stack || e)));
