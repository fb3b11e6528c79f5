#!/usr/bin/env node
// A stand-in for the machine driver program, for the end-to-end tests of
// driver mode. It does what the server asks of a driver program and records
// what it is given, so that a test can check both sides:
//
//   - its command line and environment, once per start;
//   - GET /api/health, PUT /internal/pairing (bodies and keys recorded), an
//     echo route under /api/echo (plain, /stream and /slow), "/" and
//     /socket.io (a socket.io 4 server that echoes events and records each
//     handshake);
//   - the channel on its standard streams: a hello, the snapshot after the
//     welcome, a script of events mixed with log lines, an answer to every
//     request ("broadcast" is emitted to its socket.io apps); log text on
//     standard output and awkward lines (CR LF, blank, not UTF-8) on
//     standard error; it exits when its standard input closes.
//
// Its own options come first, each as --name or --name=value; whatever the
// server adds follows and ends in --port N. Options that are not its own are
// ignored.
//
//   --record=FILE       JSON lines of what happened (or $STANDIN_RECORD)
//   --script=FILE       JSON lines sent after the snapshot, each one of
//                       {"event":NAME,"data":VALUE}, {"log":TEXT},
//                       {"logHex":HEX} (a log line of any bytes),
//                       {"stderr":TEXT}, {"sleep":MS}, {"await":"app"}
//                       (until a socket.io app is connected)
//   --exit-after=S      exit S seconds after the start (0: before anything)
//   --exit-code=N       ... with this code (default 1)
//   --never-healthy     answer the health probe with "starting"
//   --quiet-after=N     leave every health probe after the Nth unanswered
//   --silent            answer no request of the channel
//   --answer-delay=MS   answer requests of the channel this much later
//   --ignore-stdin      keep running when standard input closes, and
//                       ignore SIGTERM
//   --protocol=N        the protocol of the hello (default 1)
//   --bad-snapshot      send a snapshot without ports before the good one
//   --registry-401=N    turn away the first N registry deliveries (or "all")
//   --exit-when-registered  exit with 0 once a registry delivery is taken
//   --unknown-broadcast answer "broadcast" with the code unknown_command
//   --flood=N           send N machine events right after the snapshot
//   --foreign-port      leave the port to a listener of another process
//                       group, which records every request it gets
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');
const { Server } = require(path.join(__dirname, '..', 'node_modules', 'socket.io'));

const started = Date.now() / 1000;
const argv = process.argv.slice(2);
const opt = {};
let port = null;
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if (a === '--port') {
    port = Number(argv[i + 1]);
    i++;
  } else if (/^--[a-z0-9-]+(=|$)/.test(a)) {
    const eq = a.indexOf('=');
    if (eq < 0) opt[a.slice(2)] = true;
    else opt[a.slice(2, eq)] = a.slice(eq + 1);
  }
}
const recordFile = opt.record || process.env.STANDIN_RECORD || null;
const num = (name, fallback) => (opt[name] === undefined ? fallback : Number(opt[name]));

// One JSON line per fact, written at once so that a killed stand-in leaves
// everything it saw.
function note(what) {
  if (!recordFile) return;
  fs.appendFileSync(recordFile, JSON.stringify({ ...what, pid: process.pid, t: Date.now() / 1000 }) + '\n');
}

note({ start: { argv, env: { ...process.env }, cwd: process.cwd(), ppid: process.ppid } });

if (opt['exit-after'] !== undefined && Number(opt['exit-after']) === 0) {
  note({ exiting: num('exit-code', 1) });
  process.exit(num('exit-code', 1));
}
if (opt['exit-after'] !== undefined) {
  setTimeout(() => {
    note({ exiting: num('exit-code', 1) });
    process.exit(num('exit-code', 1));
  }, Number(opt['exit-after']) * 1000);
}

// ---- the channel on standard output and input

function send(message) {
  process.stdout.write('\x1e' + JSON.stringify(message) + '\n');
}
function log(text) {
  process.stdout.write(text + '\n');
}

// ---- HTTP

const key = process.env.VANTREL_DRIVER_KEY || '';
let probes = 0;
let registryTurnedAway = 0;

function reply(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', () => resolve(Buffer.concat(parts)));
  });
}

function echoOf(req, url, body) {
  return {
    method: req.method,
    path: url.pathname,
    query: url.search.replace(/^\?/, ''),
    headers: req.headers,
    rawHeaders: req.rawHeaders,
    body: body.toString('utf8'),
    bodyLength: body.length,
  };
}

async function answer(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/api/health') {
    probes++;
    if (opt['quiet-after'] !== undefined && probes > Number(opt['quiet-after'])) {
      if (probes === Number(opt['quiet-after']) + 1) note({ quiet: probes });
      return; // never answered
    }
    const status = opt['never-healthy'] ? 'starting' : 'ok';
    return reply(res, 200, { status, jobActive: false, driver: 'standin 1.0' });
  }
  if (url.pathname === '/internal/pairing') {
    const body = await readBody(req);
    let turnedAway = null;
    if (req.method !== 'PUT') turnedAway = 'method';
    else if (req.headers['x-vantrel-core-key'] !== key || key === '') turnedAway = 'key';
    else if (opt['registry-401'] === 'all' || registryTurnedAway < num('registry-401', 0)) {
      registryTurnedAway++;
      turnedAway = 'switch';
    }
    let doc = null;
    try {
      doc = JSON.parse(body.toString('utf8'));
    } catch (e) {
      doc = null;
    }
    note({ registry: { body: body.toString('utf8'), doc, headers: req.headers, turnedAway } });
    if (turnedAway) return reply(res, 401, { error: 'unauthorized' });
    res.writeHead(204);
    res.end(() => {
      if (opt['exit-when-registered']) {
        note({ exiting: 0 });
        process.exit(0);
      }
    });
    return;
  }
  if (url.pathname === '/api/echo/stream') {
    // The head goes out at once; the body comes back as it arrives.
    res.writeHead(200, { 'content-type': req.headers['content-type'] || 'application/octet-stream' });
    res.flushHeaders();
    req.pipe(res);
    return;
  }
  if (url.pathname === '/api/echo/slow') {
    const body = await readBody(req);
    const ms = Number(url.searchParams.get('ms') || 2000);
    setTimeout(() => reply(res, 200, echoOf(req, url, body)), ms);
    return;
  }
  if (url.pathname === '/api/echo' || url.pathname.startsWith('/api/echo/')) {
    const body = await readBody(req);
    return reply(res, 200, echoOf(req, url, body));
  }
  if (url.pathname === '/') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end('vantrel stand-in driver\n');
  }
  return reply(res, 404, { error: 'not found', path: url.pathname });
}

let io = null;
let appsWaiting = [];

function serveHttp() {
  const server = http.createServer((req, res) => {
    answer(req, res).catch((e) => {
      try {
        reply(res, 500, { error: String(e) });
      } catch (_) {}
    });
  });
  io = new Server(server, { path: '/socket.io', serveClient: false, allowEIO3: true });
  io.on('connection', (socket) => {
    const h = socket.handshake;
    note({ socket: { id: socket.id, headers: h.headers, query: h.query, auth: h.auth, address: h.address } });
    socket.onAny((event, ...args) => {
      const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      if (ack) ack({ event, args });
      else socket.emit('echo', { event, args });
    });
    const waiting = appsWaiting;
    appsWaiting = [];
    waiting.forEach((wake) => wake());
  });
  server.on('error', (e) => {
    process.stderr.write('cannot listen: ' + e.message + '\n');
    process.exit(3);
  });
  server.listen(port, '127.0.0.1');
}

// A listener of its own process group on the driver's port; it ends soon
// after this stand-in does.
const FOREIGN = `
const fs = require('fs'), http = require('http');
const [port, record, parent] = process.argv.slice(1); // then the marker standin-foreign
const note = (what) => record && fs.appendFileSync(record, JSON.stringify({ ...what, pid: process.pid, t: Date.now() / 1000 }) + '\\n');
const s = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    note({ foreign: { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(parts).toString() } });
    const body = req.url === '/api/health' ? '{"status":"ok","jobActive":false}' : '{}';
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
    res.end(body);
  });
});
s.on('upgrade', (req, socket) => {
  note({ foreign: { method: req.method, url: req.url, headers: req.headers, upgrade: true } });
  socket.destroy();
});
s.listen(Number(port), '127.0.0.1', () => note({ foreign_listening: Number(port) }));
setInterval(() => {
  try { process.kill(Number(parent), 0); } catch (e) { process.exit(0); }
}, 100);
`;

if (opt['foreign-port']) {
  const child = spawn(process.execPath, ['-e', FOREIGN, String(port), recordFile || '', String(process.pid), 'standin-foreign'], {
    detached: true,
    stdio: 'ignore',
  });
  child.unref();
  note({ foreign_pid: child.pid });
} else {
  serveHttp();
}

// ---- the channel

if (opt['ignore-stdin']) process.on('SIGTERM', () => note({ sigterm: true }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const anApp = () =>
  new Promise((resolve) => {
    if (io && io.of('/').sockets.size > 0) return resolve();
    appsWaiting.push(resolve);
  });

async function runScript() {
  if (!opt.script) return;
  const steps = fs
    .readFileSync(opt.script, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
  for (const step of steps) {
    if (step.event !== undefined) send({ type: 'event', event: step.event, data: step.data === undefined ? null : step.data });
    else if (step.log !== undefined) log(step.log);
    else if (step.logHex !== undefined) process.stdout.write(Buffer.concat([Buffer.from(step.logHex, 'hex'), Buffer.from('\n')]));
    else if (step.stderr !== undefined) process.stderr.write(step.stderr + '\n');
    else if (step.sleep !== undefined) await sleep(step.sleep);
    else if (step.await === 'app') await anApp();
  }
  note({ script_done: steps.length });
}

function flood(n) {
  for (let i = 0; i < n; i++) {
    send({ type: 'event', event: 'sender.status', data: { port: '/dev/flood', status: { sent: i, total: n } } });
    if (i % 100 === 0) log('flood ' + i);
  }
  note({ flooded: n });
}

function onWelcome(raw) {
  note({ welcome: raw.toString('latin1'), welcomeHex: raw.toString('hex') });
  if (opt['bad-snapshot']) send({ type: 'event', event: 'snapshot', data: { jobActive: false, machineIdle: true } });
  send({ type: 'event', event: 'snapshot', data: { jobActive: false, machineIdle: true, lastManualActivityAt: null, ports: [] } });
  log('standin connected');
  if (opt.flood !== undefined) flood(Number(opt.flood));
  runScript().catch((e) => process.stderr.write('script: ' + e.message + '\n'));
}

function onRequest(message) {
  note({ request: message });
  if (opt.silent) return;
  let response;
  if (message.command === 'broadcast') {
    if (opt['unknown-broadcast']) {
      response = { type: 'response', id: message.id, error: { code: 'unknown_command', message: 'broadcast is not known here' } };
    } else {
      const args = message.args || {};
      const apps = io ? io.of('/').sockets.size : 0;
      if (io) io.emit(args.event, args.data);
      response = { type: 'response', id: message.id, result: { apps } };
    }
  } else {
    response = { type: 'response', id: message.id, error: { code: 'unknown_command', message: 'no command ' + message.command } };
  }
  const delay = num('answer-delay', 0);
  if (delay > 0) setTimeout(() => send(response), delay);
  else send(response);
}

function onLine(raw) {
  if (raw[0] !== 0x1e) return note({ strange_input: raw.toString('latin1') });
  let message;
  try {
    message = JSON.parse(raw.subarray(1).toString('utf8'));
  } catch (e) {
    return note({ unreadable_input: raw.toString('latin1') });
  }
  if (message.type === 'welcome') onWelcome(raw);
  else if (message.type === 'refused') note({ refused: message, refusedHex: raw.toString('hex') });
  else if (message.type === 'request') onRequest(message);
  else note({ unknown_input: message });
}

send({ type: 'hello', protocol: num('protocol', 1), driver: 'standin 1.0' });
log('standin says hello');
process.stderr.write('standin stderr crlf\r\n');
process.stderr.write('\n');
process.stderr.write(Buffer.from([0x73, 0x74, 0xff, 0xfe, 0x0a]));

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let nl;
  while ((nl = pending.indexOf(0x0a)) >= 0) {
    onLine(pending.subarray(0, nl + 1));
    pending = pending.subarray(nl + 1);
  }
});
process.stdin.on('end', () => {
  note({ stdin_closed: true });
  if (opt['ignore-stdin']) return;
  process.exit(0);
});
