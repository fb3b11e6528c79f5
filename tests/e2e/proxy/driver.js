// A machine driver for the proxy's end-to-end test: it speaks the channel on
// its standard streams, answers the health and registry routes, and serves
// what the proxy passes on:
//   /api/echo     the request as the driver saw it (method, url, raw headers)
//   /api/upload   counts the body as it arrives and answers its length
//   /             the same echo
//   socket.io     "echo" acknowledged with its arguments, "whoami" with the
//                 handshake headers
//   node driver.js [--never-listen] [--record=FILE] ... --port N
// With --record it appends {pid, key} to FILE.
// With --never-listen it speaks the channel but never listens, so the server
// never sees it ready.
'use strict';
const http = require('http');
const { Server } = require('socket.io');

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const neverListen = args.includes('--never-listen');
const recordArg = args.find((a) => a.startsWith('--record='));
if (recordArg) {
  require('fs').appendFileSync(recordArg.slice(9), JSON.stringify({ pid: process.pid, key: process.env.VANTREL_DRIVER_KEY }) + '\n');
}

function send(obj) {
  process.stdout.write('\x1e' + JSON.stringify(obj) + '\n');
}

const server = http.createServer((req, res) => {
  const json = (status, value) => {
    const body = JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (req.url === '/api/health') return json(200, { status: 'ok', jobActive: false });
  if (req.url === '/internal/pairing') {
    req.resume();
    req.on('end', () => {
      res.writeHead(204);
      res.end();
    });
    return;
  }
  if (req.url.startsWith('/api/upload')) {
    let length = 0;
    req.on('data', (chunk) => {
      length += chunk.length;
    });
    req.on('end', () => json(200, { length }));
    return;
  }
  if (req.url.startsWith('/socket.io')) return; // the socket.io server answers
  req.resume();
  req.on('end', () => json(200, { method: req.method, url: req.url, headers: req.rawHeaders }));
});

const io = new Server(server, { path: '/socket.io', serveClient: false, maxHttpBufferSize: 1e7 });
io.on('connection', (socket) => {
  socket.on('echo', (...a) => {
    const ack = a.pop();
    if (typeof ack === 'function') ack(...a);
  });
  socket.on('whoami', (ack) => ack(socket.handshake.headers));
});

if (!neverListen) server.listen(port, '127.0.0.1');

send({ type: 'hello', protocol: 1, driver: 'proxy-e2e 1.0' });
let buffered = '';
process.stdin.on('data', (chunk) => {
  buffered += chunk.toString();
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (!line.startsWith('\x1e')) continue;
    const msg = JSON.parse(line.slice(1));
    if (msg.type === 'welcome') {
      send({ type: 'event', event: 'snapshot', data: { jobActive: false, machineIdle: true, ports: [] } });
    } else if (msg.type === 'request') {
      send({ type: 'response', id: msg.id, result: {} });
    }
  }
});
process.stdin.on('end', () => process.exit(0));
