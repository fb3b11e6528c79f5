// The client side of the socket.io measurements. URL is http(s)://host:port
// (a bare port means http://127.0.0.1:PORT); TLS certificates are not checked
// (loopback only). TOKEN goes in the query as the real server wants it.
//
// node measure.js roundtrip URL TOKEN N [EVENT [ARG]]
//     acknowledged round trips over WebSocket, one after the other: p50 p99 in ms
// node measure.js ping URL TOKEN N
//     Engine.IO ping→pong round trips over WebSocket (a raw ws client of
//     Engine.IO protocol 3, whose clients ping): p50 p99 in ms
// node measure.js fanout URL TOKEN CLIENTS HZ COUNT
//     emit-to-client latency of "controller:state": p50 p99 in ms
// node measure.js spread URL TOKEN CLIENTS COUNT
//     one "controller:state" to every one of CLIENTS sockets, COUNT times:
//     the median time from its first receipt to its last, in ms
// node measure.js spreads URL TOKEN CLIENTS COUNT
//     as spread, but one line per event in the order they were sent: its
//     spread (first to last receipt) and the lag of its first receipt behind
//     its send time, in ms
// node measure.js spreadmany URL TOKEN CLIENTS COUNT PROCS
//     as spread, with the sockets shared among PROCS client processes, so
//     that no one client's decoding sets the pace, and joined by the
//     processes in turns: per event, from the first receipt in any process
//     to the last in any, on the machine's one clock
// node measure.js idle URL TOKEN CLIENTS PID
//     the growth of the resident memory of process PID per idle joined
//     socket, in KiB
'use strict';
const fs = require('fs');
const { io } = require('socket.io-client');
const [, , kind, where, token, a, b, c] = process.argv;
const url = /^\d+$/.test(where) ? 'http://127.0.0.1:' + where : where;
const opts = { transports: ['websocket'], forceNew: true, reconnection: false, rejectUnauthorized: false, query: { token } };
const pct = (xs, p) => xs.slice().sort((x, y) => x - y)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

// Opens `count` joined sockets, a few at a time.
function connectMany(count, each) {
  return new Promise((resolve) => {
    const sockets = [];
    let ready = 0, next = 0;
    const open = () => {
      if (next >= count) return;
      const s = io(url, opts);
      sockets.push(s);
      next++;
      if (each) each(s);
      s.on('connect_error', (e) => fail('connect: ' + e.message));
      s.once('connect', () => {
        if (++ready === count) resolve(sockets);
        else open();
      });
    };
    for (let k = 0; k < Math.min(32, count); k++) open();
  });
}

function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (kind === 'roundtrip') {
  const n = Number(a);
  const event = b || 'echo';
  const payload = c !== undefined ? c : { port: '/dev/x', line: 'G1 X1 Y2' };
  const s = io(url, opts);
  s.on('connect_error', (e) => fail('connect: ' + e.message));
  const times = [];
  s.on('connect', () => {
    let i = 0;
    const next = () => {
      const t0 = process.hrtime.bigint();
      s.emit(event, payload, () => {
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
        if (++i < n) next();
        else {
          console.log(pct(times, 0.5).toFixed(4), pct(times, 0.99).toFixed(4));
          process.exit(0);
        }
      });
    };
    let warm = 0;
    for (let w = 0; w < 200; w++) s.emit(event, payload, () => { if (++warm === 200) next(); });
  });
} else if (kind === 'ping') {
  // The client pings and the server answers on its own, which Engine.IO
  // clients of protocol 3 do: a raw ws client speaking it.
  const WebSocket = require('ws');
  const n = Number(a);
  const ws = new WebSocket(url.replace(/^http/, 'ws') + '/socket.io/?EIO=3&transport=websocket&token=' +
                           encodeURIComponent(token), { rejectUnauthorized: false });
  const times = [];
  let t0 = 0n, i = 0, opened = false;
  const ping = () => {
    t0 = process.hrtime.bigint();
    ws.send('2');
  };
  ws.on('error', (e) => fail('ws: ' + e.message));
  ws.on('message', (data) => {
    const t = data.toString();
    if (!opened && t.startsWith('0')) {
      opened = true;
      ping();
    } else if (t === '3') {
      if (i >= 200) times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (++i < n + 200) ping();
      else {
        console.log(pct(times, 0.5).toFixed(4), pct(times, 0.99).toFixed(4));
        process.exit(0);
      }
    }
  });
} else if (kind === 'fanout') {
  const clients = Number(a), hz = Number(b), count = Number(c);
  const lat = [];
  let got = 0;
  connectMany(clients, (s) => s.on('controller:state', (st) => {
    lat.push(performance.timeOrigin + performance.now() - st.sentAt);
    if (++got === clients * count) {
      console.log(pct(lat, 0.5).toFixed(4), pct(lat, 0.99).toFixed(4));
      process.exit(0);
    }
  })).then((sockets) => sockets[0].emit('fanout', hz, count, () => {}));
} else if (kind === 'spread' || kind === 'spreads') {
  const clients = Number(a), count = Number(b);
  const rounds = new Map();
  let got = 0;
  connectMany(clients, (s) => s.on('controller:state', (st) => {
    const now = performance.now();
    const r = rounds.get(st.sentAt);
    if (r) { r.last = now; r.n++; } else rounds.set(st.sentAt, { first: now, last: now, n: 1 });
    if (++got === clients * count) {
      const spans = [...rounds.values()].map((x) => x.last - x.first);
      if (kind === 'spread') console.log(pct(spans, 0.5).toFixed(4));
      else {
        for (const [sentAt, x] of [...rounds.entries()].sort((p, q) => p[0] - q[0]))
          console.log((x.last - x.first).toFixed(4), (performance.timeOrigin + x.first - sentAt).toFixed(4));
      }
      process.exit(0);
    }
  })).then(async (sockets) => {
    await sleep(500);
    sockets[0].emit('fanout', 5, count, () => {});
  });
} else if (kind === 'spreadmany') {
  const { fork } = require('child_process');
  const clients = Number(a), count = Number(b), procs = Number(c);
  const parts = [];
  let started = 0, done = 0;
  const rounds = new Map();
  // The processes take turns at connecting, a few sockets each, so that
  // every server holds their sockets interleaved: a server writes them in
  // the order they joined, and a process whose sockets all joined last would
  // otherwise only start on its share when the others are nearly done.
  const shares = [];
  for (let p = 0; p < procs; p++) shares.push(Math.floor(clients / procs) + (p < clients % procs ? 1 : 0));
  let turn = 0;
  const nextTurn = () => {
    for (let k = 0; k < procs; k++) {
      const p = (turn + k) % procs;
      if (shares[p] === 0) continue;
      const n = Math.min(8, shares[p]);
      shares[p] -= n;
      turn = p + 1;
      parts[p].send({ connect: n });
      return;
    }
    // Every socket of every process is joined before the first event.
    setTimeout(() => parts[0].send({ start: true }), 500);
  };
  for (let p = 0; p < procs; p++) {
    const child = fork(__filename, ['spreadpart', where, token, String(shares[p]), String(count)]);
    parts.push(child);
    child.on('exit', (code) => { if (code) fail('a client process ended with ' + code); });
    child.on('message', (m) => {
      if (m.ready) {
        if (++started === procs) nextTurn();
        return;
      }
      if (m.connected) {
        nextTurn();
        return;
      }
      for (const [sentAt, first, last] of m.rounds) {
        const r = rounds.get(sentAt);
        if (r) { r.first = Math.min(r.first, first); r.last = Math.max(r.last, last); }
        else rounds.set(sentAt, { first, last });
      }
      if (++done === procs) {
        const spans = [...rounds.values()].map((x) => x.last - x.first);
        console.log(pct(spans, 0.5).toFixed(4));
        for (const child of parts) child.kill();
        process.exit(0);
      }
    });
  }
} else if (kind === 'spreadpart') {
  // One client process of spreadmany: it connects when its turn comes, and
  // tells its receipts on the shared clock.
  const clients = Number(a), count = Number(b);
  const rounds = new Map();
  const sockets = [];
  let got = 0;
  const clock = () => performance.timeOrigin + performance.now();
  const each = (s) => s.on('controller:state', (st) => {
    const now = clock();
    const r = rounds.get(st.sentAt);
    if (r) r.last = now; else rounds.set(st.sentAt, { first: now, last: now });
    if (++got === clients * count)
      process.send({ rounds: [...rounds.entries()].map(([k, x]) => [k, x.first, x.last]) });
  });
  process.on('message', (m) => {
    if (m.connect) {
      connectMany(m.connect, each).then((more) => {
        sockets.push(...more);
        process.send({ connected: true });
      });
    } else if (m.start) {
      sockets[0].emit('fanout', 5, count, () => {});
    }
  });
  process.send({ ready: true });
} else if (kind === 'idle') {
  const clients = Number(a), pid = Number(b);
  (async () => {
    // One socket first, so that what every server holds once is not counted.
    const first = await connectMany(1);
    await sleep(1000);
    const before = rss(pid);
    const sockets = await connectMany(clients);
    await sleep(2000);
    const after = rss(pid);
    console.log(((after - before) / clients).toFixed(1));
    for (const s of [...first, ...sockets]) s.close();
    process.exit(0);
  })();
} else {
  fail('unknown measurement ' + kind);
}
