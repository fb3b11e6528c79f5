// A job of four pieces stopped inside piece 3 and started again from there:
//   node resume.js URL TOKEN MACRO_ID LOG
// Makes the job from the macro, runs it on the simulated machine and stops it
// once piece 2 is done; plans piece 3 and starts it from that plan; then
// plans piece 2, closes and opens the port (the machine loads the job's
// program again) and finds that plan no longer current. Prints one JSON line
// {"id", "checksum", "stoppedAt", "plan", "offset"} ("offset": the size of
// the server's LOG just before the start from piece 3) and exits 0 when every
// step answered as it should; otherwise prints why and exits 1.
'use strict';
const fs = require('fs');
const { fail, timeLimit, connect, waitFor, named, ack } = require('../app');
const { after, changed, refusedWith, succeeded, grid } = require('./lib');

const [, , url, token, macro, log] = process.argv;
const PORT = 'simulator';
timeLimit(240000);
const s = connect(url, token);

// True when every object in the value has its keys in ascending byte order.
function sorted(v) {
  if (Array.isArray(v)) return v.every(sorted);
  if (v === null || typeof v !== 'object') return true;
  const keys = Object.keys(v);
  return keys.every((k, i) => i === 0 || Buffer.compare(Buffer.from(keys[i - 1]), Buffer.from(k)) < 0) &&
    keys.every((k) => sorted(v[k]));
}

(async () => {
  await waitFor(s, named('startup'), 'startup', 20000);
  const opened = await ack(s, 'open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor(s, named('serialport:open'), 'serialport:open');

  const { id } = succeeded(await ack(s, 'job:create', { port: PORT, from: { kind: 'macro', id: macro } }), 'create');
  await waitFor(s, changed((j) => j.id === id && j.product.state === 'ready'), 'a ready revision 1', 20000);
  succeeded(await ack(s, 'job:update', { id, baseRevision: 1, recipe: grid(4, 12) }), 'update');
  const [, [{ job }]] = await waitFor(s, changed((j) => j.revision === 2 && j.product.state === 'ready'),
    'a ready revision 2', 20000);
  if (job.description.pieces.length !== 4) fail('pieces ' + JSON.stringify(job.description.pieces));
  const { checksum } = job.product;
  const checked = () => ack(s, 'job:check', { id, revision: 2, checksum }).then((a) => succeeded(a, 'check'));

  refusedWith(await ack(s, 'job:resumePlan', { id, revision: 2, piece: 3 }), 'notRunYet', 'a plan before any run');
  succeeded(await ack(s, 'job:start', { id, revision: 2, checksum, check: (await checked()).fingerprint }), 'start');
  // Piece 2 is done: the machine is in piece 3.
  await waitFor(s, (e) => e[0] === 'job:event' && e[1][0].event === 'pieceCompleted' &&
    e[1][0].body === 'Next: piece 3 of 4.', 'the end of piece 2', 90000);
  s.emit('command', PORT, 'gcode:stop');
  const [, [{ job: stopped }]] = await waitFor(s, changed((j) => j.run && j.run.state !== 'running' &&
    j.run.stoppedAt), 'where the run stopped', 20000);
  const { run } = stopped;
  if (run.state !== 'interrupted' || run.reason !== 'stopped' || run.machineLost !== false || run.stoppedAt.piece !== 3)
    fail('the stop ' + JSON.stringify(run));
  const pieceEnds = s.events.filter((e) => e[0] === 'job:event' && e[1][0].event === 'pieceCompleted')
    .map((e) => e[1][0].body);
  if (JSON.stringify(pieceEnds) !== JSON.stringify(['Next: piece 2 of 4.', 'Next: piece 3 of 4.']))
    fail('the pieces done ' + JSON.stringify(pieceEnds));

  const plan = succeeded(await ack(s, 'job:resumePlan', { id, revision: 2, piece: 3 }), 'the plan of piece 3');
  if (plan.version !== 2 || plan.piece !== 3 || plan.pieceCount !== 4 || plan.linkMachineZ !== -5)
    fail('the plan ' + JSON.stringify(plan));
  if (!sorted(plan)) fail('the plan\'s keys are not in order: ' + JSON.stringify(plan));
  // Before piece 3 the links between the pieces moved in machine coordinates.
  const warned = plan.warnings.map((w) => w.kind + ' ' + (w.command || '')).join(', ');
  if (warned !== 'coordinateCommand G53' ||
    plan.warnings[0].message !== 'G53 appears before this line; the restored position may not match the machine.')
    fail('the warnings ' + JSON.stringify(plan.warnings));
  if (!Array.isArray(plan.preamble) || plan.preamble.length === 0) fail('no preamble ' + JSON.stringify(plan));

  const check = (await checked()).fingerprint;
  refusedWith(await ack(s, 'job:startFrom', { id, revision: 2, piece: 3, fingerprint: plan.fingerprint }),
    'checkChanged', 'a start from the plan without the check');
  refusedWith(await ack(s, 'job:startFrom', { id, revision: 2, piece: 3, fingerprint: '0'.repeat(64), check }),
    'planNotCurrent', 'a start from a plan never made');
  const offset = fs.statSync(log).size;
  const mark = s.events.length;
  const from = await ack(s, 'job:startFrom', { id, revision: 2, piece: 3, fingerprint: plan.fingerprint, check });
  if (from.length !== 1 || from[0] !== null) fail('the start from piece 3 ' + JSON.stringify(from));
  await waitFor(s, after(mark, changed((j) => j.run && j.run.state === 'completed')), 'the resumed run\'s end', 90000);

  // The machine loads the job's program again when its port opens again: a
  // plan of the program it held before is not current.
  const second = succeeded(await ack(s, 'job:resumePlan', { id, revision: 2, piece: 2 }), 'the plan of piece 2');
  const closing = s.events.length;
  const closed = await ack(s, 'close', PORT);
  if (closed[0] !== null) fail('close ' + JSON.stringify(closed));
  await waitFor(s, after(closing, named('serialport:close')), 'serialport:close');
  const reopening = s.events.length;
  const again = await ack(s, 'open', PORT, { baudrate: 115200 });
  if (again[0] !== null) fail('open again ' + JSON.stringify(again));
  await waitFor(s, after(reopening, (e) => e[0] === 'sender:status' && e[1][0].total > 0), 'the program loaded again',
    20000);
  const stale = refusedWith(await ack(s, 'job:startFrom', { id, revision: 2, piece: 2, fingerprint: second.fingerprint,
    check: (await checked()).fingerprint }), 'planNotCurrent', 'a start from a plan of the program before');
  if (stale.message !== 'This start line was not planned for the loaded program: check its plan again.')
    fail('planNotCurrent ' + JSON.stringify(stale));

  console.log(JSON.stringify({ id, checksum, stoppedAt: run.stoppedAt, plan, offset }));
  process.exit(0);
})();
