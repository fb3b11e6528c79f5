// One app on the simulated machine goes through what the job routes and
// requests answer around a probed surface: the refusals of an upload, a map
// that outlives the jobs that do not use it, the check's warnings of a newer
// map and of a moved work zero, a job made from a stored program, and the
// unload of the served job:
//   node maps.js URL TOKEN
// Prints one JSON line {"first", "second", "unloaded"} (the two maps' names
// and the unloaded job's id) and exits 0 when every answer was as it should
// be; otherwise prints why and exits 1.
'use strict';
const { fail, timeLimit, connect, waitFor: waitOn, until, named, ack: ackOn } = require('../app');
const lib = require('./lib');
const { after, changed, refusedWith, succeeded, sha256 } = lib;

const [, , url, token] = process.argv;
const PORT = 'simulator';
timeLimit(150000);

const s = connect(url, token);
const waitFor = (pred, what, ms = 30000) => waitOn(s, pred, what, ms);
const ack = (...args) => ackOn(s, ...args);
const request = (...args) => lib.request(url, token, ...args);
const upload = (...args) => lib.upload(url, token, ...args);
const same = (got, want, what) => {
  if (JSON.stringify(got) !== JSON.stringify(want))
    fail(what + ': wanted ' + JSON.stringify(want) + ', got ' + JSON.stringify(got));
};

// Probes a grid of the simulated surface; resolves with the kept map's name.
async function probe(grid) {
  const from = s.events.length;
  s.emit('command', PORT, 'autolevel:start', grid);
  const session = () => s.events.slice(from).filter((e) => e[0].startsWith('autolevel:'));
  await until(() => session().find((e, i, all) => e[0] === 'autolevel:error' ||
    (e[0] === 'autolevel:map' && all.slice(0, i).some(named('autolevel:complete')))), 'the probing\'s end', 40000);
  const map = session().find(named('autolevel:map'));
  if (!map || !/^[0-9a-f]{64}$/.test(map[1][0].fingerprint)) fail('probing ' + JSON.stringify(session()));
  return map[1][0].fingerprint;
}
const surfaceMap = (map) => ({ version: 1, operations: [{ type: 'surfaceMap', version: 1, feature: 'surfaceMap',
  params: { map } }] });
// The kinds of the warnings of the served job as it is now.
async function warnings(id, revision, checksum) {
  return succeeded(await ack('job:check', { id, revision, checksum }), 'check').warnings.map((w) => w.kind);
}

(async () => {
  await waitFor(named('startup'), 'startup');
  same(await request('GET', '/api/jobs'), [200, '{"complete":true,"jobs":[],"total":0}'], 'an empty history');
  same(await request('GET', '/api/jobs/no-such-run/program'),
    [404, '{"msg":"This job\'s program is no longer kept."}'], 'the program of no run');
  same(await request('GET', '/api/surface-maps/' + 'a'.repeat(64)),
    [404, '{"msg":"This surface map is no longer on the server."}'], 'a map without a served job');

  const opened = await ack('open', PORT, { baudrate: 115200 });
  if (opened[0] !== null) fail('open ' + JSON.stringify(opened));
  await waitFor((e) => e[0] === 'controller:settings' && e[1][1] && e[1][1].settings &&
    '$132' in e[1][1].settings, 'the controller settings');

  // The port is looked at before the SHA-256, and the port of the open
  // machine only once the program is stored.
  const program = 'G21\nG90\nG0 Z2\nG0 X1 Y1\nG1 Z-0.5 F300\nG1 X8 Y4 F600\nG0 Z2\nM2\n';
  const hash = sha256(program);
  same(await upload({}, program), [400, '{"msg":"No port specified"}'], 'an upload without port');
  same(await upload({ port: PORT, sha256: hash.slice(1) }, program),
    [400, '{"msg":"The program\'s sha256 is missing"}'], 'an upload with 63 digits');
  same(await upload({ port: '/dev/ttyUSB9', sha256: hash }, program), [400, '{"msg":"Controller not found"}'],
    'an upload for another port');

  // A map probed before the job that uses it is made.
  const first = await probe({ clearanceZ: 5, startZ: 2, endZ: -3, feedrate: 3000, startX: 0, endX: 10, stepX: 5,
    startY: 0, endY: 5, stepY: 5 });
  const [status, body] = await upload({ port: PORT, name: 'part.nc', sha256: hash.toUpperCase(),
    context: '{not json' }, program);
  if (status !== 200 || !/^\{"id":"[0-9a-f-]{36}","revision":1\}$/.test(body)) fail('upload ' + status + ' ' + body);
  const { id } = JSON.parse(body);
  const [mapStatus, mapBody] = await request('GET', '/api/surface-maps/' + first.toUpperCase());
  if (mapStatus !== 200 || sha256(mapBody) !== first) fail('the probed map once a job came: ' + mapStatus + ' ' + mapBody);

  same(await ack('job:update', { id, baseRevision: 1, recipe: surfaceMap(first) }), [null, { revision: 2 }],
    'a recipe with the probed map');
  const [, [{ job }]] = await waitFor(changed((j) => j.id === id && j.revision === 2 && j.product.state === 'ready'),
    'a ready revision 2');
  const checksum = job.product.checksum;
  let kinds = await warnings(id, 2, checksum);
  if (kinds.includes('newerSurfaceMap') || kinds.includes('workZeroMoved')) fail('a fresh map: ' + kinds);

  // A newer probing of the surface: the job's map is older now.
  const second = await probe({ clearanceZ: 5, startZ: 2, endZ: -3, feedrate: 3000, startX: 0, endX: 10, stepX: 10,
    startY: 0, endY: 10, stepY: 5 });
  if (second === first) fail('the second probing gave the first map');
  const checked = succeeded(await ack('job:check', { id, revision: 2, checksum }), 'check');
  const newer = checked.warnings.find((w) => w.kind === 'newerSurfaceMap');
  if (!newer || newer.currentMap.map !== second || newer.recipeMap.map !== first)
    fail('a newer map: ' + JSON.stringify(checked.warnings));

  // The work zero moves away from where the job's map was probed.
  s.emit('command', PORT, 'gcode', 'G10 L2 P1 X3');
  const t0 = Date.now();
  while (!(kinds = await warnings(id, 2, checksum)).includes('workZeroMoved')) {
    if (Date.now() - t0 > 30000) fail('no workZeroMoved after the work zero moved: ' + kinds);
    await new Promise((r) => setTimeout(r, 200));
  }

  // A job made from the stored program, by its SHA-256 in capitals, is named
  // by it in lower case and has no origin.
  const made = succeeded(await ack('job:create', { port: PORT, from: { kind: 'source', sha256: hash.toUpperCase() } }),
    'create from the stored program');
  const [, [{ job: fromSource }]] = await waitFor(changed((j) => j.id === made.id), 'the new job');
  if (made.revision !== 1 || fromSource.name !== hash || 'origin' in fromSource.source ||
      fromSource.source.sha256 !== hash)
    fail('a job of the stored program ' + JSON.stringify([made, fromSource]));
  refusedWith(await ack('job:check', { id, revision: 2, checksum }), 'notFound', 'the replaced job');

  // Its port's apps were told of a job when they opened it; now of its end.
  const mark = s.events.length;
  same(await ack('job:unload', { id: made.id }), [null, null], 'unload');
  const [, unloaded] = await waitFor(after(mark, named('job:unloaded')), 'job:unloaded');
  same(unloaded, [{ id: made.id, version: 1 }], 'job:unloaded');
  refusedWith(await ack('job:unload', { id: made.id }), 'notFound', 'a second unload');
  console.log(JSON.stringify({ first, second, unloaded: made.id }));
  process.exit(0);
})().catch((e) => fail(String(e && e.stack || e)));
