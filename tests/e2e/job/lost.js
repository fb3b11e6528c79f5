// One app runs a job on the simulated Grbl behind a pseudo-terminal and the
// machine goes away mid-run, while the app makes requests:
//   node lost.js URL TOKEN MACRO_ID
// The machine's process is SIMULATOR_PID and its port PORT_NAME. A second
// machine, SPARE_PID on SPARE_PORT, is opened next and goes away idle while
// requests wait for its answer. Prints one JSON line {"id", "run", "waiting"}
// and exits 0 when every request was answered and the job says how its run
// ended; otherwise prints why and exits 1. "waiting" holds the answers of the
// requests that waited for the second machine when it went away.
'use strict';
const { fail, timeLimit, connect, until, waitFor, named, ack } = require('../app');
const { changed, refusedWith, startMacroJob } = require('./lib');

const [, , url, token, macro] = process.argv;
const PORT = process.env.PORT_NAME;
const machine = Number(process.env.SIMULATOR_PID);
const SPARE = process.env.SPARE_PORT;
const spare = Number(process.env.SPARE_PID);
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

  // Requests that wait for the machine's own answer are taken only while no
  // program runs (a paused run takes them only once all its lines are
  // answered, which is its end). On an idle machine that freezes, the laser
  // mode's line and a probing run wait; when the machine goes away, each is
  // answered.
  const from = s.events.length;
  const opened = await ack(s, 'open', SPARE, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + SPARE + ' ' + JSON.stringify(opened));
  await until(() => s.events.slice(from).find((e) => e[0] === 'controller:state' && e[1][1].status &&
    e[1][1].status.activeState === 'Idle'), 'the second machine idle');
  process.kill(spare, 'SIGSTOP');
  const told = [];
  const held = [
    ack(s, 'command', SPARE, 'lasermode:set', true),
    ack(s, 'command', SPARE, 'probe:run', ['G38.2 Z-5 F10']),
  ].map((p, i) => p.then((a) => { told[i] = a; }));
  await until(() => s.events.slice(from).find((e) => e[0] === 'serialport:write' && /^\$32=1/.test(e[1][0])),
    () => 'the laser mode written to the machine; answered ' + JSON.stringify(told));
  if (told.filter(Boolean).length) fail('answered before the machine went away: ' + JSON.stringify(told));
  process.kill(spare, 'SIGKILL');
  await until(() => s.events.slice(from).find(named('serialport:close')), 'serialport:close of ' + SPARE);
  await until(() => told.filter(Boolean).length === held.length,
    () => 'an answer to every request that waited; got ' + JSON.stringify(told));
  console.log(JSON.stringify({ id: job.id, run: ended.run, waiting: told }));
  process.exit(0);
})().catch((e) => fail(String((e && e.stack) || e)));
