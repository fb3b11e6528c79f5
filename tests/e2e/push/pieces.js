// Runs a grid job of a macro on the simulated machine from one app while a
// second app only watches, and waits until the run has completed and both
// apps were told so:
//   node pieces.js URL TOKEN WATCHER_TOKEN MACRO_ID COLUMNS PITCH
// Prints one JSON line {"id", "state", "jobEvents": [[...], [...]]} with the
// data of every "job:event" each app got, the running app first; otherwise
// prints why and exits 1.
'use strict';
const { fail, timeLimit, connect, sleep, waitFor, named, ack } = require('../app');
const { changed, grid, startMacroJob } = require('../job/lib');

const [, , url, token, watcherToken, macro, columns, pitch] = process.argv;
const PORT = 'simulator';
timeLimit(180000);

const s = connect(url, token);
const watcher = connect(url, watcherToken);
const jobEvent = (name) => (e) => e[0] === 'job:event' && e[1][0] && e[1][0].event === name;

(async () => {
  await waitFor(s, (e) => e[0] === 'startup', 'startup');
  await waitFor(watcher, (e) => e[0] === 'startup', 'startup of the watcher');
  // The port is opened afresh, so that this run does not start behind what
  // an earlier run left in the controller; only the events from then on count.
  const opened = await ack(s, 'open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  const closed = await ack(s, 'close', PORT);
  if (closed[0] !== null) fail('close ' + JSON.stringify(closed));
  await waitFor(s, named('serialport:close'), 'serialport:close');
  s.events.length = 0;
  const job = await startMacroJob(s, PORT, macro, grid(Number(columns), Number(pitch)));
  const [, [{ job: ended }]] = await waitFor(s, changed((j) => j.id === job.id && j.run && j.run.state !== 'running'),
    'the end of the grid job', 120000);
  if (ended.run.state !== 'completed') fail('the grid job ended ' + JSON.stringify(ended.run));
  for (const app of [s, watcher]) await waitFor(app, jobEvent('completed'), 'the completed job event', 20000);
  // A moment more lets a second copy of an event show.
  await sleep(1000);
  const jobEvents = [s, watcher].map((app) => app.events.filter((e) => e[0] === 'job:event').map((e) => e[1]));
  console.log(JSON.stringify({ id: job.id, state: ended.run.state, jobEvents }));
  process.exit(0);
})();
