// One app against the real server, for the configuration end-to-end script:
//   node app.js CASE URL TOKEN [ARG]
// Prints its result on the last line of its output and exits 0, or prints
// "FAIL why" and exits 1. "ready" is printed once the app is connected.
'use strict';
const app = require('../app');
const { fail, named, ack } = app;

const [, , name, url, token, arg] = process.argv;
const PORT = 'simulator';

app.timeLimit(50000);
const connect = () => app.connect(url, token);
const waitFor = (s, pred, what, ms = 30000) => app.waitFor(s, pred, what, ms);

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
    a.emit('command', PORT, 'autolevel:start', JSON.parse(arg));
    // A joining app is replayed the last map, at a moment of its own: the
    // session's events begin with its first update or its error, and a map
    // ends it only after the completion.
    const session = () => {
      const first = a.events.findIndex((e) => e[0] === 'autolevel:update' || e[0] === 'autolevel:error');
      return first < 0 ? [] : a.events.slice(first).filter((e) => e[0].startsWith('autolevel:'));
    };
    await app.until(() => session().find((e, i, all) => e[0] === 'autolevel:error' ||
      (e[0] === 'autolevel:map' && all.slice(0, i).some(named('autolevel:complete')))), 'the end', 30000);
    const events = session();
    const names = events.map((e) => e[0]);
    const ended = events.find(named('autolevel:map'));
    const map = ended ? ended[1][0] : undefined;
    const error = events.find(named('autolevel:error'));
    console.log(JSON.stringify({ names, map, error: error ? error[1][0] : null }));
  },
};

const run = cases[name];
if (!run) fail('no case ' + name);
run().then(() => process.exit(0), (e) => fail(String(e && e.stack || e)));
