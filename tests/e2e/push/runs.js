// Runs jobs on the simulated machine from one app while a second app only
// watches, one run after another:
//   node runs.js URL TOKEN WATCHER_TOKEN RUN...
// where each RUN is MACRO_ID:END or MACRO_ID:END:PIECES, END being how the
// run must end: "paused" (the run stops at an M0, is resumed and completes),
// "completed", "alarm" (after which the machine is unlocked) or "stopped" (the
// app stops it once it runs); PIECES makes the job a row of that many pieces.
// Prints one JSON line {"runs": [{"id", "state"}], "jobEvents": [[...], [...]]}
// and exits 0 when every step answered as it should; otherwise prints why and
// exits 1. "jobEvents" holds, for the running app and then the watcher, the
// data of every "job:event" it got until a moment after the last run ended.
'use strict';
const { fail, timeLimit, connect, sleep, until, waitFor, ack } = require('../app');
const { grid } = require('../job/lib');

const [, , url, token, watcherToken, ...runs] = process.argv;
const PORT = 'simulator';
timeLimit(240000);

const s = connect(url, token);
const watcher = connect(url, watcherToken);
const succeeded = (answer, what) => {
  if (answer.length !== 2 || answer[0] !== null) fail(what + ': ' + JSON.stringify(answer));
  return answer[1];
};
const jobEvent = (name) => (e) => e[0] === 'job:event' && e[1][0] && e[1][0].event === name;
// How many job events of `name` an app got so far.
const count = (app, name) => app.events.filter(jobEvent(name)).length;
const changed = (id, pred) => (e) => e[0] === 'job:changed' && e[1][0].job.id === id && pred(e[1][0].job);

(async () => {
  await waitFor(s, (e) => e[0] === 'startup', 'startup');
  await waitFor(watcher, (e) => e[0] === 'startup', 'startup of the watcher');
  const opened = await ack(s, 'open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor(s, (e) => e[0] === 'serialport:open', 'serialport:open');

  const done = [];
  for (const run of runs) {
    const [macro, end, pieces] = run.split(':');
    const created = succeeded(await ack(s, 'job:create', { port: PORT, from: { kind: 'macro', id: macro } }),
      'create ' + macro);
    const id = created.id;
    let revision = created.revision;
    if (pieces) {
      revision = succeeded(await ack(s, 'job:update', { id, baseRevision: revision, recipe: grid(Number(pieces), 10) }),
        'a grid of ' + macro).revision;
    }
    const [, [{ job }]] = await waitFor(s, changed(id, (j) => j.revision === revision && j.product.state === 'ready'),
      'a ready ' + macro, 30000);
    const checksum = job.product.checksum;
    const check = succeeded(await ack(s, 'job:check', { id, revision: job.revision, checksum }), 'check ' + macro);
    const before = { paused: count(s, 'paused'), watcher: count(watcher, 'paused') };
    succeeded(await ack(s, 'job:start', { id, revision: job.revision, checksum, check: check.fingerprint }),
      'start ' + macro);
    if (end === 'stopped') {
      await waitFor(s, changed(id, (j) => j.run && j.run.state === 'running'), 'the run of ' + macro, 30000);
      await sleep(3000);
      s.emit('command', PORT, 'stop');
    }
    if (end === 'paused') {
      // Both apps are told of the pause before anyone resumes.
      await until(() => count(s, 'paused') > before.paused && count(watcher, 'paused') > before.watcher,
        'the pause of ' + macro + ' on both apps', 60000);
      // The app resumes as soon as it is told, as a person would: the app is
      // told when the sender reaches the M0, while the machine still works
      // off the moves before it, and the resume must wait for the machine to
      // hold there rather than be lost.
      s.emit('command', PORT, 'resume');
    }
    const [, [{ job: ended }]] = await waitFor(s, changed(id, (j) => j.run && j.run.state !== 'running'),
      'the end of ' + macro, 120000);
    // An alarm interrupts the run; a stop stops it; the other runs complete.
    const as = { alarm: ended.run.state === 'interrupted' && ended.run.reason === 'alarm',
      stopped: ended.run.state === 'interrupted' && ended.run.reason === 'stopped' }[end] ?? ended.run.state === 'completed';
    if (!as) fail(macro + ' ended ' + JSON.stringify(ended.run) + ', not ' + end);
    // A stop is no alert: nothing to wait for.
    if (end !== 'stopped') {
      const want = end === 'alarm' ? 'alarm' : 'completed';
      for (const app of [s, watcher]) await waitFor(app, jobEvent(want), want + ' job event of ' + macro, 20000);
    }
    if (end === 'alarm') {
      const from = s.events.length;
      s.emit('command', PORT, 'unlock');
      await until(() => s.events.slice(from).find((e) => e[0] === 'controller:state' && e[1][1] &&
        e[1][1].status && e[1][1].status.activeState === 'Idle'), 'the machine unlocked after ' + macro, 30000);
    }
    done.push({ id, state: ended.run.state });
  }
  // A moment more lets a second copy of an event show.
  await sleep(1000);
  const jobEvents = [s, watcher].map((app) => app.events.filter((e) => e[0] === 'job:event').map((e) => e[1]));
  console.log(JSON.stringify({ runs: done, jobEvents }));
  process.exit(0);
})();

