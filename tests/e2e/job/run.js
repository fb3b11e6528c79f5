// One app making a job from a macro and running it on the simulated machine,
// with a second app that only watches:
//   node run.js URL TOKEN MACRO_ID WATCHER_TOKEN
// Prints one JSON line {"id", "checksum", "lines", "warnings", "jobEvents"} and
// exits 0 when every step answered as it should; otherwise prints why and
// exits 1. "jobEvents" holds, for the running app and then the watcher, the
// data of every "job:event" it got until a moment after the run ended.
'use strict';
const { fail, timeLimit, connect, waitFor: waitOn, ack: ackOn } = require('../app');
const { changed, refusedWith, succeeded, grid: gridOf } = require('./lib');

const [, , url, token, macro, watcherToken] = process.argv;
const PORT = 'simulator';

timeLimit(90000);
const s = connect(url, token);
const watcher = connect(url, watcherToken);

const waitFor = (pred, what, ms = 20000, on = s) => waitOn(on, pred, what, ms);
const ack = (...args) => ackOn(s, ...args);
const grid = gridOf(2, 12);

(async () => {
  await waitFor((e) => e[0] === 'startup', 'startup');
  await waitFor((e) => e[0] === 'startup', 'startup of the watcher', 20000, watcher);
  const opened = await ack('open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor((e) => e[0] === 'serialport:open', 'serialport:open');

  const created = succeeded(await ack('job:create', { port: PORT, from: { kind: 'macro', id: macro } }), 'create');
  if (created.revision !== 1 || typeof created.id !== 'string') fail('create ' + JSON.stringify(created));
  const id = created.id;
  await waitFor(changed((j) => j.id === id && j.revision === 1 && j.product.state === 'ready'), 'a ready revision 1');

  const updated = succeeded(await ack('job:update', { id, baseRevision: 1, recipe: grid }), 'update');
  if (updated.revision !== 2) fail('update ' + JSON.stringify(updated));
  refusedWith(await ack('job:update', { id, baseRevision: 1, recipe: grid }), 'staleRevision', 'a second update');
  const [, [{ job }]] = await waitFor(changed((j) => j.revision === 2 && j.product.state === 'ready'),
    'a ready revision 2');
  if (!job.description || job.description.pieces.length !== 2) fail('pieces ' + JSON.stringify(job.description));
  const checksum = job.product.checksum;

  const stale = refusedWith(await ack('job:check', { id, revision: 1, checksum }), 'staleRevision', 'stale check');
  if (stale.revision !== 2 || stale.updatedBy !== 'Phone') fail('stale details ' + JSON.stringify(stale));
  refusedWith(await ack('job:check', { id, revision: 2, checksum: '0'.repeat(64) }), 'checksumMismatch',
    'wrong checksum');
  const check = succeeded(await ack('job:check', { id, revision: 2, checksum }), 'check');
  const missing = refusedWith(await ack('job:start', { id, revision: 2, checksum }), 'checkChanged', 'no check');
  if (missing.fingerprint !== check.fingerprint || !Array.isArray(missing.warnings))
    fail('checkChanged details ' + JSON.stringify(missing));

  const started = succeeded(await ack('job:start', { id, revision: 2, checksum, check: check.fingerprint }), 'start');
  if (started.id !== id || started.revision !== 2 || started.checksum !== checksum)
    fail('start ' + JSON.stringify(started));
  await waitFor(changed((j) => j.run && j.run.state === 'running' && j.run.revision === 2), 'a running job');
  await waitFor((e) => e[0] === 'workflow:state' && e[1][0] === 'running', 'the running workflow');
  refusedWith(await ack('job:update', { id, baseRevision: 2, recipe: null }), 'jobInProgress', 'update while running');
  refusedWith(await ack('job:start', { id, revision: 2, checksum, check: check.fingerprint }), 'jobInProgress',
    'start while running');
  const [, [{ job: ended }]] = await waitFor(changed((j) => j.run && j.run.state !== 'running'), 'the end', 80000);
  if (ended.run.state !== 'completed' || typeof ended.run.endedAt !== 'number')
    fail('end ' + JSON.stringify(ended.run));
  // The end of the run reaches the apps as a job event too; a moment more
  // lets a second copy show.
  const completed = (e) => e[0] === 'job:event' && e[1][0] && e[1][0].event === 'completed';
  for (const [app, name] of [[s, 'running app'], [watcher, 'watcher']])
    await waitFor(completed, 'completed job event for the ' + name, 10000, app);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const jobEvents = [s, watcher].map((app) => app.events.filter((e) => e[0] === 'job:event').map((e) => e[1]));
  console.log(JSON.stringify({ id, checksum, lines: job.product.lines, warnings: check.warnings.length, jobEvents }));
  process.exit(0);
})();
