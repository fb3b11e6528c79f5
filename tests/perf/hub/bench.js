// The two measurements of tests/perf/hub.sh:
//   node bench.js URL TOKEN   (PORT_NAME and WIRE_LOG in the environment)
'use strict';
const fs = require('fs');
const { performance } = require('perf_hooks');
const { io } = require('socket.io-client');

const [, , url, token] = process.argv;
const PORT = process.env.PORT_NAME;
const WIRE = process.env.WIRE_LOG;
const COMMANDS = 5000;
const CLIENTS = 10;
const STREAM_SECONDS = 10;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;
function die(why) {
  console.error(why);
  process.exit(1);
}

// Reads the wire log from where it was last read; calls `each` per record.
function tail() {
  const fd = fs.openSync(WIRE, 'r');
  let at = fs.fstatSync(fd).size;
  let rest = '';
  return (each) => {
    const size = fs.fstatSync(fd).size;
    if (size <= at) return;
    const buf = Buffer.alloc(size - at);
    fs.readSync(fd, buf, 0, buf.length, at);
    at = size;
    const lines = (rest + buf.toString('latin1')).split('\n');
    rest = lines.pop();
    for (const l of lines) {
      const a = l.indexOf(' ');
      const b = l.indexOf(' ', a + 1);
      each(Number(l.slice(0, a)), l.slice(a + 1, b), l.slice(b + 1));
    }
  };
}

function connect() {
  return new Promise((resolve) => {
    const s = io(url, { query: { token }, transports: ['websocket'], reconnection: false, forceNew: true,
      rejectUnauthorized: false });
    s.on('connect_error', (e) => die('connect_error ' + e.message));
    s.once('startup', () => resolve(s));
  });
}
const open = (s) => new Promise((resolve) => s.emit('open', PORT, { baudrate: 115200 }, (err) => {
  if (err) die('open: ' + err);
  resolve();
}));
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function latency(app) {
  const read = tail();
  const latencies = [];
  for (let i = 0; i < COMMANDS; i++) {
    const sent = nowUs();
    app.emit('command', PORT, 'jog:stop');
    let seen;
    const deadline = Date.now() + 5000;
    while (seen === undefined) {
      read((t, who, what) => {
        if (seen === undefined && who === 'host' && what === '\\x85') seen = t;
      });
      if (seen === undefined) {
        if (Date.now() > deadline) die(`command ${i} never reached the pty`);
        await sleep(1);
      }
    }
    latencies.push((seen - sent) / 1000);
  }
  latencies.sort((a, b) => a - b);
  console.log(`jog command to its byte on the pty, ${COMMANDS} commands: p50 ${pct(latencies, 0.5).toFixed(3)} ms, ` +
    `p99 ${pct(latencies, 0.99).toFixed(3)} ms, max ${latencies[latencies.length - 1].toFixed(3)} ms`);
}

async function fanOut(first) {
  const clients = [first];
  for (let i = 1; i < CLIENTS; i++) {
    const s = await connect();
    await open(s);
    clients.push(s);
  }
  // Moves long enough to keep the machine running for the whole measurement.
  const lines = [];
  for (let i = 0; i < 400; i++) lines.push(`G1 X${i % 2 ? 20 : 0} F3000`);
  first.emit('command', PORT, 'gcode', lines.join('\n'));
  await sleep(1000);
  const counts = clients.map(() => 0);
  clients.forEach((s, k) => s.on('controller:state', () => { counts[k] += 1; }));
  const t0 = performance.now();
  await sleep(STREAM_SECONDS * 1000);
  const seconds = (performance.now() - t0) / 1000;
  clients.forEach((s) => s.off('controller:state'));
  const rates = counts.map((c) => c / seconds);
  const total = rates.reduce((a, b) => a + b, 0);
  console.log(`"controller:state" while streaming, ${CLIENTS} clients over ${seconds.toFixed(1)} s: ` +
    `${total.toFixed(1)} events/s in all, per client min ${Math.min(...rates).toFixed(1)} max ${Math.max(...rates).toFixed(1)}`);
  first.emit('command', PORT, 'feeder:stop');
  first.emit('command', PORT, 'reset');
}

(async () => {
  const app = await connect();
  await open(app);
  await sleep(1000);
  await latency(app);
  await fanOut(app);
  process.exit(0);
})().catch((e) => die(String(e && e.stack || e)));
