// Sends socket.io requests of one app, one after the other, each with an
// acknowledgement:
//   node ask.js URL TOKEN EVENT JSON [EVENT JSON]...
// Prints one line per request: the acknowledgement's arguments as a JSON
// array. "open" (JSON: [port, options]) also waits until the port is open.
// Exits 1 with "FAIL why" when the server does not answer in time.
'use strict';
const { fail, timeLimit, connect, waitFor, named, ack } = require('../app.js');

const [, , url, token, ...rest] = process.argv;
timeLimit(60000);

(async () => {
  const s = connect(url, token);
  await waitFor(s, named('startup'), 'startup', 20000);
  for (let i = 0; i + 1 < rest.length; i += 2) {
    const event = rest[i];
    const body = JSON.parse(rest[i + 1]);
    const args = event === 'open' ? body : [body];
    const answer = await ack(s, event, ...args);
    console.log(JSON.stringify(answer));
    if (event === 'open') await waitFor(s, named('serialport:open'), 'serialport:open', 20000);
  }
  s.close();
  process.exit(0);
})().catch((e) => fail(String(e)));
