// Moves the simulated machine by hand once, as a person at the machine would:
//   node jog.js URL TOKEN
// Opens "simulator", sends one relative move and waits until it was written
// to the machine. Prints "ok", or "FAIL why" and exits 1.
'use strict';
const { fail, done, timeLimit, connect, waitFor, named, ack } = require('../app.js');

const [, , url, token] = process.argv;
timeLimit(60000);

(async () => {
  const s = connect(url, token);
  await waitFor(s, named('startup'), 'startup', 20000);
  const opened = await ack(s, 'open', 'simulator', { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor(s, named('serialport:open'), 'serialport:open', 20000);
  s.emit('command', 'simulator', 'gcode', 'G91 G0 X1\nG90');
  await waitFor(s, (e) => e[0] === 'serialport:write' && String(e[1][0]).includes('X1'), 'the move written', 20000);
  s.close();
  done();
})().catch((e) => fail(String(e)));
