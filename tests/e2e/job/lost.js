// One app runs a job on the simulated Grbl behind a pseudo-terminal and the
// machine goes away mid-run, while the app makes requests:
//   node lost.js URL TOKEN MACRO_ID
// The machine's process is SIMULATOR_PID and its port PORT_NAME. Prints one
// JSON line {"id", "run"} and exits 0 when every request was answered
// and the job says how its run ended; otherwise prints why and exits 1.
'use strict';
const { fail, timeLimit, connect, until, waitFor, named, ack } = require('../app');
const { changed, refusedWith, startMacroJob } = require('./lib');

const [, , url, token, macro] = process.argv;
const PORT = process.env.PORT_NAME;
const machine = Number(process.env.SIMULATOR_PID);
const RUNNING = ['A job is running. Pause it before sending commands.'];
timeLimit(90000);

const workflow = (word) => (e) => e[0] === 'workflow:state' && e[1][0] === word;

(async () => {
  const s = connect(url, token);
  await waitFor(s, named('startup'), 'startup');
  const job = await startMacroJob(s, PORT, macro, null);
  await waitFor(s, workflow('running'), 'the running workflow');
  await waitFor(s, (e) => e[0] === 'controller:state' && e[1][1].status && e[1][1].status.activeState === 'Run',
    'the machine moving');

  // The machine freezes: requests made now find it running and must each be
  // answered all the same, before and after it is gone. (The program's last
  // line is answered only once the moves are done, so no request that waits
  // for the machine's answer is taken during a run.)
  process.kill(machine, 'SIGSTOP');
  const answers = [];
  const waiting = [false, true].map((on, i) =>
    ack(s, 'command', PORT, 'lasermode:set', on).then((a) => { answers[i] = a; }));
  refusedWith(await ack(s, 'job:check', { id: job.id, revision: 0 }), 'staleRevision', 'a stale check');
  process.kill(machine, 'SIGKILL');
  await waitFor(s, named('serialport:close'), 'serialport:close');
  await until(() => waiting.length === 2 && answers.filter(Boolean).length === 2,
    () => 'every answer; got ' + JSON.stringify(answers));
  for (const a of answers)
    if (JSON.stringify(a) !== JSON.stringify(RUNNING)) fail('a request during the run got ' + JSON.stringify(answers));
  const [, [{ job: ended }]] = await waitFor(s, changed((j) => j.id === job.id && j.run &&
    j.run.state !== 'running'), 'the end of the run');
  console.log(JSON.stringify({ id: job.id, run: ended.run }));
  process.exit(0);
})().catch((e) => fail(String((e && e.stack) || e)));
