// One app making a job from a watched file, then one from a macro, and
// running the latter on the simulated machine, with a second app that only
// watches:
//   node run.js URL TOKEN MACRO_ID WATCHER_TOKEN WATCHED_PATH
// Prints one JSON line {"id", "checksum", "lines", "warnings", "jobEvents"} and
// exits 0 when every step answered as it should; otherwise prints why and
// exits 1. "jobEvents" holds, for the running app and then the watcher, the
// data of every "job:event" it got until a moment after the run ended.
'use strict';
const { fail, timeLimit, connect, waitFor: waitOn, ack: ackOn } = require('../app');
const { changed, refusedWith, succeeded, grid: gridOf } = require('./lib');

const [, , url, token, macro, watcherToken, watched] = process.argv;
const PORT = 'simulator';

timeLimit(90000);
const s = connect(url, token);
const watcher = connect(url, watcherToken);

const waitFor = (pred, what, ms = 20000, on = s) => waitOn(on, pred, what, ms);
const ack = (...args) => ackOn(s, ...args);
const grid = gridOf(2, 12);
// A refusal whose whole body, in the server's key order, is `body`.
const refusedAs = (answer, body, what) => {
  if (JSON.stringify(answer) !== JSON.stringify([body])) fail(what + ': wanted ' + JSON.stringify([body]) + ', got ' +
    JSON.stringify(answer));
};

(async () => {
  await waitFor((e) => e[0] === 'startup', 'startup');
  await waitFor((e) => e[0] === 'startup', 'startup of the watcher', 20000, watcher);
  const opened = await ack('open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor((e) => e[0] === 'serialport:open', 'serialport:open');

  // A job from the watch folder, named by its path, with its origin.
  const fromFile = succeeded(await ack('job:create', { port: PORT, from: { kind: 'watch', path: watched } }),
    'create from the watched file');
  const [, [{ job: watchedJob }]] = await waitFor(changed((j) => j.id === fromFile.id), 'the watched file\'s job');
  if (watchedJob.name !== watched || JSON.stringify(watchedJob.source.origin) !==
      JSON.stringify({ kind: 'watch', path: watched }) || fromFile.revision !== 1)
    fail('watched job ' + JSON.stringify(watchedJob));
  refusedAs(await ack('job:create', { port: PORT, from: { kind: 'watch', path: '../' + watched } }),
    { code: 'notFound', message: 'File not found' }, 'a path out of the watch folder');

  const created = succeeded(await ack('job:create', { port: PORT, from: { kind: 'macro', id: macro } }), 'create');
  if (created.revision !== 1 || typeof created.id !== 'string' || created.id === fromFile.id)
    fail('create ' + JSON.stringify(created));
  const id = created.id;
  const [, [{ job: fromMacro }]] = await waitFor(changed((j) => j.id === id && j.revision === 1 &&
    j.product.state === 'ready'), 'a ready revision 1');
  if (fromMacro.name !== 'square' || JSON.stringify(fromMacro.source.origin) !== JSON.stringify({ id: macro,
    kind: 'macro' }))
    fail('macro job ' + JSON.stringify(fromMacro));
  refusedAs(await ack('job:create', { port: PORT, from: { kind: 'macro', id: 'no-such-macro' } }),
    { code: 'notFound', message: 'This macro is not on the server.' }, 'a macro that is not there');
  refusedAs(await ack('job:check', { id: fromFile.id, revision: 1, checksum: '0'.repeat(64) }),
    { code: 'notFound', message: 'This job is no longer on the server.' }, 'the replaced job');

  const updated = succeeded(await ack('job:update', { id, baseRevision: 1, recipe: grid }), 'update');
  if (updated.revision !== 2) fail('update ' + JSON.stringify(updated));
  refusedWith(await ack('job:update', { id, baseRevision: 1, recipe: grid }), 'staleRevision', 'a second update');
  const [, [{ job }]] = await waitFor(changed((j) => j.revision === 2 && j.product.state === 'ready'),
    'a ready revision 2');
  if (!job.description || job.description.pieces.length !== 2) fail('pieces ' + JSON.stringify(job.description));
  const checksum = job.product.checksum;

  refusedAs(await ack('job:check', { id, revision: 1, checksum }), { code: 'staleRevision',
    message: 'Phone just changed this job. Here is its version.', revision: 2, updatedBy: 'Phone' }, 'stale check');
  refusedAs(await ack('job:check', { id, revision: 2, checksum: '0'.repeat(64) }),
    { code: 'checksumMismatch', message: 'This is not the program of this revision.' }, 'wrong checksum');
  const check = succeeded(await ack('job:check', { id, revision: 2, checksum }), 'check');
  if (!Array.isArray(check.warnings) || !/^[0-9a-f]{64}$/.test(check.fingerprint)) fail('check ' + JSON.stringify(check));
  const changedSince = { code: 'checkChanged', fingerprint: check.fingerprint,
    message: 'The warnings changed since you checked this job.', warnings: check.warnings };
  refusedAs(await ack('job:start', { id, revision: 2, checksum }), changedSince, 'no check');
  refusedAs(await ack('job:start', { id, revision: 2, checksum, check: '0'.repeat(64) }), changedSince,
    'another check');

  const started = succeeded(await ack('job:start', { id, revision: 2, checksum, check: check.fingerprint }), 'start');
  if (started.id !== id || started.revision !== 2 || started.checksum !== checksum)
    fail('start ' + JSON.stringify(started));
  await waitFor(changed((j) => j.run && j.run.state === 'running' && j.run.revision === 2), 'a running job');
  await waitFor((e) => e[0] === 'workflow:state' && e[1][0] === 'running', 'the running workflow');
  const running = { code: 'jobInProgress', message: 'The job is running: stop it before changing it.' };
  refusedAs(await ack('job:update', { id, baseRevision: 2, recipe: null }), running, 'update while running');
  refusedAs(await ack('job:start', { id, revision: 2, checksum, check: check.fingerprint }), running,
    'start while running');
  refusedAs(await ack('job:create', { port: PORT, from: { kind: 'macro', id: macro } }), running,
    'create while running');
  refusedAs(await ack('job:unload', { id }), running, 'unload while running');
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
