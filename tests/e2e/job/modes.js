// One app leaves the simulated Grbl's parser in inches and relative
// distances, then runs a job made of a macro that names neither:
//   node modes.js URL TOKEN MACRO_ID
// The port is PORT_NAME. Prints one JSON line {"warning", "wpos"}: the
// check's warning of the modes left behind and the work position once the
// run completed; exits 1 with the reason when a step fails.
'use strict';
const { fail, timeLimit, connect, until, waitFor, named, ack } = require('../app');
const { changed, succeeded } = require('./lib');

const [, , url, token, macro] = process.argv;
const port = process.env.PORT_NAME;
timeLimit(90000);

const parser = (e) => e[0] === 'controller:state' && e[1][1].parserstate && e[1][1].parserstate.modal;

(async () => {
  const s = connect(url, token);
  await waitFor(s, named('startup'), 'startup');
  const opened = await ack(s, 'open', port, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor(s, (e) => e[0] === 'controller:settings' && e[1][1] && e[1][1].settings &&
    '$132' in e[1][1].settings, 'the controller settings');
  s.emit('writeln', port, 'G20 G91');
  await waitFor(s, (e) => parser(e) && e[1][1].parserstate.modal.units === 'G20' &&
    e[1][1].parserstate.modal.distance === 'G91', 'the parser in G20 G91');

  const created = succeeded(await ack(s, 'job:create', { port, from: { kind: 'macro', id: macro } }), 'create');
  const { id, revision } = created;
  const [, [{ job }]] = await waitFor(s, changed((j) => j.id === id && j.revision === revision &&
    j.product.state === 'ready'), 'a ready job');
  const checksum = job.product.checksum;
  const check = succeeded(await ack(s, 'job:check', { id, revision, checksum }), 'check');
  const warning = check.warnings.find((w) => w.kind === 'modalStateLeft') || null;
  succeeded(await ack(s, 'job:start', { id, revision, checksum, check: check.fingerprint }), 'start');
  await waitFor(s, changed((j) => j.id === id && j.run && j.run.state === 'completed'), 'the completed run', 60000);
  // The run completes once the machine stood still: its latest state says
  // where it stopped.
  const latest = () => s.events.filter((e) => e[0] === 'controller:state' && e[1][1].status).pop();
  const idle = await until(() => { const e = latest(); return e && e[1][1].status.activeState === 'Idle' && e; },
    'the machine idle after the run');
  console.log(JSON.stringify({ warning, wpos: idle[1][1].status.wpos }));
  process.exit(0);
})().catch((e) => fail(String((e && e.stack) || e)));
