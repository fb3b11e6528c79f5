// Two apps on the simulated Grbl, one starting jobs and one trying to change
// them meanwhile:
//   node race.js URL TOKEN_A TOKEN_B LOG
// App A finds the surface map the configuration brought and fetches it; runs
// an uploaded program from its top without a check (it has no warnings) and
// finds the run in the history the moment it is told it completed; has a
// probing ended by a jog stop and probes again; then starts a grid job whose
// product takes a while to make and load. From the moment the server logs
// that start (LOG is its log file), app B tries to update, unload and replace
// the job and to upload another program: every try is refused while the start
// is under way, and the job that runs is the one A checked. The run tells
// its piece in the sender status; stopped, it is in the
// history the moment A hears of its end; a start from the top without a
// check is then refused with the grid job's warnings. Last, B makes a job
// that has not run. Prints one JSON line {"left"} (that job's id) and exits 0
// when everything answered as it should; otherwise prints why and exits 1.
'use strict';
const fs = require('fs');
const { fail, timeLimit, connect, sleep, until, waitFor: waitOn, named, ack } = require('../app');
const lib = require('./lib');
const { changed, refusedWith, succeeded, grid, sha256 } = lib;

const [, , url, tokenA, tokenB, logPath] = process.argv;
const PORT = 'simulator';
timeLimit(400000);

const a = connect(url, tokenA);
const b = connect(url, tokenB);
const waitFor = (s, pred, what, ms = 60000) => waitOn(s, pred, what, ms);
const request = (token, ...args) => lib.request(url, token, ...args);
const upload = (token, ...args) => lib.upload(url, token, ...args);
const jobEvent = (name, from) => (e, i) => i >= from && e[0] === 'job:event' && e[1][0].event === name;
const history = async () => {
  const [status, body] = await request(tokenA, 'GET', '/api/jobs');
  if (status !== 200) fail('history ' + status + ' ' + body);
  return JSON.parse(body).jobs;
};

async function open(s) {
  const opened = await ack(s, 'open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor(s, named('serialport:open'), 'serialport:open');
}

// Uploads `text` for the open port; resolves with the new job's id, once its
// product is ready.
async function served(text, name) {
  const from = a.events.length;
  const [status, body] = await upload(tokenA, { port: PORT, name, sha256: sha256(text) }, text);
  if (status !== 200) fail('upload ' + name + ' ' + status + ' ' + body);
  const { id } = JSON.parse(body);
  await waitFor(a, (e, i) => i >= from && changed((j) => j.id === id && j.product.state === 'ready')(e),
    'the product of ' + name);
  return id;
}

(async () => {
  await waitFor(a, named('startup'), 'startup of A');
  await waitFor(b, named('startup'), 'startup of B');
  await open(a);
  await open(b);
  await waitFor(a, (e) => e[0] === 'controller:settings' && e[1][1] && e[1][1].settings &&
    '$132' in e[1][1].settings, 'the controller settings');

  // The map the configuration brought is announced with its fingerprint, and
  // can be fetched by it.
  const [, [announced]] = await waitFor(a, named('autolevel:map'), 'the map of the configuration');
  if (!/^[0-9a-f]{64}$/.test(announced.fingerprint || '')) fail('the map announced ' + JSON.stringify(announced));
  const small = 'G21\nG90\nG0 X1 Y1\nG1 X4 Y1 F3000\nG1 X4 Y4\nG1 X1 Y4\nG0 X0 Y0\n';
  const first = await served(small, 'small.nc');
  const [mapStatus, mapBody] = await request(tokenA, 'GET', '/api/surface-maps/' + announced.fingerprint);
  if (mapStatus !== 200 || sha256(mapBody) !== announced.fingerprint)
    fail('the announced map: ' + mapStatus + ' ' + mapBody);

  // A start from the top without a check: the job has no warnings.
  const checked = succeeded(await ack(a, 'job:check', { id: first, revision: 1,
    checksum: sha256(small) }), 'the check of the small job');
  if (checked.warnings.length) fail('the small job warns: ' + JSON.stringify(checked.warnings));
  let from = a.events.length;
  const top = await ack(a, 'job:startFrom', { id: first, revision: 1, piece: 1 });
  if (top[0] !== null) fail('a start from the top without a check: ' + JSON.stringify(top));
  await waitFor(a, jobEvent('completed', from), 'the small job completed', 120000);
  const runs = await history();
  if (runs.length !== 1 || runs[0].outcome !== 'completed')
    fail('the history as the end is told: ' + JSON.stringify(runs));

  // A jog stop while a point is probed ends the probing; the next one works.
  // The heights are sent as long texts, as an app may: a point's lines then
  // fill the machine's receive buffer, and its retract waits to be sent
  // until the slow probing move is answered.
  const long = (n) => n + '.' + '0'.repeat(60);
  // The probing that is stopped moves slowly, so that the second point is
  // still moving when the stop arrives even on a busy machine.
  const probing = { clearanceZ: long(5), startZ: long(2), endZ: long(-3), feedrate: 120, startX: 0, endX: 5,
    stepX: 5, startY: 0, endY: 5, stepY: 5 };
  from = a.events.length;
  a.emit('command', PORT, 'autolevel:start', { ...probing, feedrate: 20 });
  const firstProbed = (e, i) => i >= from && e[0] === 'autolevel:update';
  await waitFor(a, firstProbed, 'the first point probed');
  // The second point's probing is looked for from the first point's report
  // on: the wait above polls, and its write may have arrived meanwhile.
  const next = a.events.findIndex(firstProbed) + 1;
  await waitFor(a, (e, i) => i >= next && e[0] === 'serialport:write' && /^G38\.2/.test(e[1][0]),
    'the second point probing');
  a.emit('command', PORT, 'jog:stop');
  const [, [error]] = await waitFor(a, (e, i) => i >= from && e[0] === 'autolevel:error', 'the probing ended');
  if (!/failed at point 1/.test(error.message)) fail('the probing ended with ' + JSON.stringify(error));
  from = a.events.length;
  a.emit('command', PORT, 'autolevel:start', probing);
  const [, [map]] = await waitFor(a, (e, i) => i >= from && (e[0] === 'autolevel:error' ||
    (e[0] === 'autolevel:map' && e[1][0].fingerprint)), 'the next probing', 120000);
  if (!map.fingerprint) fail('the next probing: ' + JSON.stringify(map));

  // A grid job whose product takes a while to make and load.
  const lines = ['G21', 'G90'];
  for (let i = 0; i < 40000; ++i) lines.push('G1 X' + (i % 8) + ' Y' + (i % 5) + ' F6000');
  const big = lines.join('\n') + '\n';
  const id = await served(big, 'big.nc');
  const revision = succeeded(await ack(a, 'job:update', { id, baseRevision: 1, recipe: grid(10, 10) }),
    'the grid').revision;
  const [, [{ job }]] = await waitFor(a, changed((j) => j.id === id && j.revision === revision &&
    j.product.state === 'ready'), 'the grid product', 200000);
  const checksum = job.product.checksum;
  const check = succeeded(await ack(a, 'job:check', { id, revision, checksum }), 'the check of the grid job');
  let startedAt = 0;
  const starting = ack(a, 'job:start', { id, revision, checksum, check: check.fingerprint }).then((r) => {
    startedAt = Date.now();
    return r;
  });
  await until(() => fs.readFileSync(logPath, 'utf8').includes('starting the job ' + id + ' revision ' + revision),
    'the start in the log');
  const tries = [
    ack(b, 'job:update', { id, baseRevision: revision, recipe: grid(2, 10) }),
    ack(b, 'job:unload', { id }),
    ack(b, 'job:create', { port: PORT, from: { kind: 'source', sha256: sha256(small) } }),
  ].map((p) => p.then((r) => [Date.now(), r]));
  const uploaded = upload(tokenB, { port: PORT, name: 'other.nc', sha256: sha256('G0 X2\n') }, 'G0 X2\n');
  const answered = await Promise.all(tries);
  for (const [, r] of answered) refusedWith(r, 'jobInProgress', 'a change during the start');
  const [upStatus, upBody] = await uploaded;
  if (upStatus !== 409) fail('an upload during the start: ' + upStatus + ' ' + upBody);
  const started = succeeded(await starting, 'the start');
  const run = a.events.length;
  if (started.id !== id || started.revision !== revision || started.checksum !== checksum)
    fail('the start answered ' + JSON.stringify(started));
  if (!(answered[0][0] < startedAt)) fail('the start was over before B tried: the product is too small to test');
  const [, [{ job: running }]] = await waitFor(a, changed((j) => j.id === id && j.run &&
    j.run.state === 'running'), 'the grid job running');
  if (running.revision !== revision || running.run.product !== checksum)
    fail('another job runs: ' + JSON.stringify(running.run));

  // Where the run is, in the sender status.
  const [, [status]] = await waitFor(a, (e, i) => i >= run && e[0] === 'sender:status' && e[1][0].job &&
    e[1][0].job.pieceCount === 10, 'a piece of the grid run in the status');
  const at = status.job;
  if (!(at.piece >= 1 && at.pieceCount === 10 && at.sourceLine >= 1 && at.sourceLines === 40002))
    fail('the piece in the status: ' + JSON.stringify(at));
  // Stopped: in the history the moment the end is told.
  from = a.events.length;
  a.emit('command', PORT, 'stop');
  await waitFor(a, (e, i) => i >= from && changed((j) => j.id === id && j.run && j.run.state === 'interrupted')(e),
    'the end of the grid run');
  const both = await history();
  if (both.length !== 2 || both[0].outcome !== 'stopped') fail('the history as the stop is told: ' + JSON.stringify(both));

  // The grid job warns: a start from the top without a check is told why.
  const refused = refusedWith(await ack(a, 'job:startFrom', { id, revision, piece: 1 }), 'checkChanged',
    'a start from the top of a job with warnings');
  if (!refused.warnings.length || !/^[0-9a-f]{64}$/.test(refused.fingerprint))
    fail('the refusal without warnings: ' + JSON.stringify(refused));

  // A job that has not run, left for the restart.
  const left = succeeded(await ack(b, 'job:create', { port: PORT, from: { kind: 'source', sha256: sha256(small) } }),
    'a job left served');
  await waitFor(b, changed((j) => j.id === left.id), 'the job left served');
  console.log(JSON.stringify({ left: left.id }));
  process.exit(0);
})().catch((e) => fail(String((e && e.stack) || e)));
