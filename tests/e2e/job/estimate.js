// One app runs a two-piece job made from a macro on the simulated machine and
// follows its running time in "sender:status":
//   node estimate.js URL TOKEN MACRO_ID
// Prints one JSON line {"id", "estimatedTime", "statuses"} and exits 0 when
// the figures hold; otherwise prints why and exits 1. "statuses" counts the
// statuses of the run that carried a progress.
'use strict';
const { fail, timeLimit, connect, waitFor, named } = require('../app');
const { changed, grid, startMacroJob, upload, sha256 } = require('./lib');

const [, , url, token, macro] = process.argv;
timeLimit(150000);

(async () => {
  const s = connect(url, token);
  await waitFor(s, named('startup'), 'startup');
  const job = await startMacroJob(s, 'simulator', macro, grid(2, 30));
  // The whole program's estimate, as the job's product gave it.
  const estimatedTime = Math.round(job.product.estimate.seconds * 1000);
  if (!(estimatedTime > 0)) fail('product estimate ' + JSON.stringify(job.product));
  // An upload while the job runs is stored, then refused by the machine.
  const other = 'G0 X1\n';
  const refused = await upload(url, token, { port: 'simulator', name: 'other.nc', sha256: sha256(other) }, other);
  if (JSON.stringify(refused) !== JSON.stringify([409, '{"msg":"A job is in progress. Stop it first."}']))
    fail('an upload while the job runs ' + JSON.stringify(refused));
  await waitFor(s, changed((j) => j.id === job.id && j.run && j.run.state !== 'running'), 'the end', 120000);
  const statuses = s.events.filter(named('sender:status')).map((e) => e[1][0]);
  const run = statuses.filter((p) => 'progress' in p);
  const show = () => JSON.stringify(run.map((p) => [p.received, p.remainingTime, p.progress, p.estimatedTime]));
  if (run.length < 4) fail('too few statuses of the run: ' + show());
  const wrong = run.find((p) => p.estimatedTime !== estimatedTime);
  if (wrong) fail('estimatedTime is not the product\'s ' + estimatedTime + ': ' + show());

  // The figures of the run, until its end: the progress never goes back and
  // the remaining time falls from the first status through the middle one to
  // the last one before the end.
  const end = run.findIndex((p) => p.progress === 1 && p.remainingTime === 0);
  if (end < 0) fail('the run never reached progress 1 with nothing remaining: ' + show());
  for (let i = 1; i < run.length; i++)
    if (run[i].progress < run[i - 1].progress) fail('the progress went back: ' + show());
  const before = run.slice(0, end).filter((p) => p.progress < 1);
  if (before.length < 3) fail('too few statuses before the end: ' + show());
  const [first, middle, last] = [before[0], before[before.length >> 1], before[before.length - 1]];
  if (!(first.remainingTime > middle.remainingTime && middle.remainingTime > last.remainingTime))
    fail('the remaining time did not fall: ' + show());
  if (!(first.remainingTime <= estimatedTime)) fail('more remaining than the whole estimate: ' + show());
  console.log(JSON.stringify({ id: job.id, estimatedTime, statuses: run.length }));
  process.exit(0);
})().catch((e) => fail(String((e && e.stack) || e)));
