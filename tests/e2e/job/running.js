// One app starts a job made of a macro on the simulated Grbl behind a
// pseudo-terminal and leaves once the machine moves:
//   node running.js URL TOKEN MACRO_ID
// The port is PORT_NAME. Prints one JSON line {"id"} and exits 0 once the
// job runs and the machine moves; otherwise prints why and exits 1.
'use strict';
const { fail, timeLimit, connect, waitFor, named } = require('../app');
const { startMacroJob } = require('./lib');

const [, , url, token, macro] = process.argv;
timeLimit(90000);

(async () => {
  const s = connect(url, token);
  await waitFor(s, named('startup'), 'startup');
  const job = await startMacroJob(s, process.env.PORT_NAME, macro, null);
  await waitFor(s, (e) => e[0] === 'controller:state' && e[1][1].status && e[1][1].status.activeState === 'Run',
    'the machine moving');
  console.log(JSON.stringify({ id: job.id }));
  process.exit(0);
})().catch((e) => fail(String((e && e.stack) || e)));
