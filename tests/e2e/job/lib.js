// What the job scripts share on top of ../app.js: reading acknowledgements of
// job requests, the "job:changed" events, and a grid recipe.
'use strict';
const { fail } = require('../app');

// A "job:changed" event whose job `pred` accepts.
const changed = (pred) => (e) => e[0] === 'job:changed' && pred(e[1][0].job);
// The refusal of a job request, which must carry `code`.
const refusedWith = (answer, code, what) => {
  if (answer.length !== 1 || !answer[0] || answer[0].code !== code)
    fail(what + ': wanted ' + code + ', got ' + JSON.stringify(answer));
  return answer[0];
};
// The value of a job request that succeeded.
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

module.exports = { changed, refusedWith, succeeded, grid };
