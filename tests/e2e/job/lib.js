// What the job scripts share: reading job answers and events, the grid
// recipe, and the steps from a macro to a started job.
'use strict';
const https = require('https');
const crypto = require('crypto');
const { fail, waitFor, named, ack } = require('../app');

// One HTTPS request to the server at `url` with the app's token; resolves
// with [status, body text].
const request = (url, token, method, path, body) => new Promise((resolve) => {
  const r = https.request(url + path, { method, rejectUnauthorized: false,
    headers: { Authorization: 'Bearer ' + token } }, (res) => {
    let text = '';
    res.setEncoding('utf8');
    res.on('data', (d) => { text += d; });
    res.on('end', () => resolve([res.statusCode, text]));
  });
  r.on('error', (e) => fail(method + ' ' + path + ': ' + e.message));
  r.end(body);
});
// An upload of `text` with the query keys of `query`.
const upload = (url, token, query, text) =>
  request(url, token, 'POST', '/api/job?' + new URLSearchParams(query), text);
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

// Accepts the events from index `from` on that `pred` accepts.
const after = (from, pred) => (e, i) => i >= from && pred(e);
// Accepts a "job:changed" event whose job passes `pred`.
const changed = (pred) => (e) => e[0] === 'job:changed' && pred(e[1][0].job);
// The refusal of an acknowledged job request, which must have `code`.
const refusedWith = (answer, code, what) => {
  if (answer.length !== 1 || !answer[0] || answer[0].code !== code)
    fail(what + ': wanted ' + code + ', got ' + JSON.stringify(answer));
  return answer[0];
};
// The result of an acknowledged job request that must have succeeded.
const succeeded = (answer, what) => {
  if (answer.length !== 2 || answer[0] !== null) fail(what + ': ' + JSON.stringify(answer));
  return answer[1];
};

// A recipe of one row of `columns` pieces, `pitch` mm apart, whose links rise
// to machine Z -5 and do not wait for the spindle.
const grid = (columns, pitch) => ({
  version: 1,
  operations: [{ type: 'grid', version: 1, feature: 'grid', params: { columns, rows: 1, gap: 1,
    pitch: { x: pitch, y: 0 }, kept: Array.from({ length: columns }, (_, i) => [i + 1, 1]), order: 'rows',
    link: { machineZ: -5, spindleDwellSeconds: 0 } } }],
});

// Opens `port` on the app `s`, makes a job of the macro (with `recipe`, when
// given), checks it and starts it with the check's fingerprint. Resolves with
// the job as it was started, once it runs.
async function startMacroJob(s, port, macro, recipe) {
  const opened = await ack(s, 'open', port, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor(s, named('serialport:open'), 'serialport:open');
  // The machine's settings are what the job's estimate is made with: all of
  // them, up to the last one a Grbl lists.
  await waitFor(s, (e) => e[0] === 'controller:settings' && e[1][1] && e[1][1].settings &&
    '$132' in e[1][1].settings, 'the controller settings');
  const created = succeeded(await ack(s, 'job:create', { port, from: { kind: 'macro', id: macro } }), 'create');
  const id = created.id;
  let revision = created.revision;
  if (recipe) revision = succeeded(await ack(s, 'job:update', { id, baseRevision: revision, recipe }), 'update').revision;
  const [, [{ job }]] = await waitFor(s, changed((j) => j.id === id && j.revision === revision &&
    j.product.state === 'ready'), 'a ready revision ' + revision);
  const checksum = job.product.checksum;
  // The machine's state can change between the check and the start (a port
  // opened just before answers its first questions meanwhile): an app told
  // that the warnings changed checks again and starts with the new check.
  let reply;
  for (let attempt = 0; attempt < 3; ++attempt) {
    const check = succeeded(await ack(s, 'job:check', { id, revision, checksum }), 'check');
    reply = await ack(s, 'job:start', { id, revision, checksum, check: check.fingerprint });
    const refusal = Array.isArray(reply) ? reply[0] : null;
    if (!(refusal && refusal.code === 'checkChanged')) break;
  }
  const started = succeeded(reply, 'start');
  if (started.id !== id || started.checksum !== checksum) fail('start ' + JSON.stringify(started));
  await waitFor(s, changed((j) => j.id === id && j.run && j.run.state === 'running'), 'a running job');
  return job;
}

module.exports = { after, request, upload, sha256, changed, refusedWith, succeeded, grid, startMacroJob };
