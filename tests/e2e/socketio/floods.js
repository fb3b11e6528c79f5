// Clients that try to make the server hold more than it may, one case per run:
//   node floods.js CASE URL TOKEN [ARG]
// Prints progress lines that the calling script waits for, then "ok" and
// exits 0 when the server answered as it must; otherwise prints why and exits 1.
'use strict';
const https = require('https');
const http = require('http');
const { fail, done, timeLimit, sleep } = require('../app');
const { client } = require('./lib');

const [, , name, url, token, arg] = process.argv;
const base = url + '/socket.io/';
const wsBase = url.replace(/^http/, 'ws') + '/socket.io/';
timeLimit(Number(process.env.CASE_TIMEOUT_MS || 420000));

// One request on a connection of its own, from `from` (a loopback address).
function request(method, target, { body, from } = {}) {
  return new Promise((resolve, reject) => {
    const lib = target.startsWith('https:') ? https : http;
    const req = lib.request(target, { method, agent: false, localAddress: from, rejectUnauthorized: false,
      headers: body === undefined ? {} : { 'Content-Type': 'text/plain;charset=UTF-8' } }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A polling handshake of Engine.IO 4; gives the status and the session id. A
// connection that the listener cut before it answered (its head came late on
// a busy machine) is tried again.
async function handshake({ from, tok } = {}) {
  const query = tok ? `&token=${tok}` : '';
  let res;
  for (let tries = 1; !res; tries++) {
    try {
      res = await request('GET', `${base}?EIO=4&transport=polling${query}`, { from });
    } catch (e) {
      if (tries === 5) throw e;
    }
  }
  if (res.status !== 200) return { status: res.status };
  return { status: 200, sid: JSON.parse(res.text.split('\x1e')[0].slice(1)).sid };
}

// A socket.io 4 app with the token; resolves once it has joined.
function joined(transports, version = 4) {
  return new Promise((resolve) => {
    const s = client(url, version, transports, token);
    s.on('connect', () => resolve(s));
    s.on('connect_error', (e) => fail(`app on ${transports} refused: ${e.message}`));
    s.on('error', (e) => fail(`app on ${transports}: ${e}`));
  });
}

// A client text frame, masked as a client's must be.
function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n])
    : n < 65536 ? Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([0x81, 0x80 | 127, 0, 0, 0, 0]), Buffer.from([n >>> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255])]);
  const mask = Buffer.from([1, 2, 3, 4]);
  for (let i = 0; i < n; i++) payload[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, payload]);
}

// A WebSocket of our own, joined to "/", that reads nothing more once it has
// joined: a library client would go on draining the socket.
function silentWebSocket(target) {
  return new Promise((resolve) => {
    const u = new URL(target.replace(/^ws/, 'http'));
    const tls = require('tls');
    const net = require('net');
    const socket = u.protocol === 'https:'
      ? tls.connect({ host: u.hostname, port: u.port, rejectUnauthorized: false })
      : net.connect({ host: u.hostname, port: u.port });
    socket.once(u.protocol === 'https:' ? 'secureConnect' : 'connect', () => {
      socket.write(`GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\n` +
        'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    });
    let seen = '';
    let asked = false;
    const onData = (d) => {
      seen += d.toString('latin1');
      if (!seen.startsWith('HTTP/1.1 101')) {
        if (seen.includes('\r\n')) fail('no upgrade: ' + seen.slice(0, 200));
        return;
      }
      if (!asked && seen.includes('"pingInterval"')) {
        asked = true;
        socket.write(frame('40'));
      }
      if (seen.includes('40{"sid"')) {
        socket.off('data', onData);
        socket.pause();
        resolve(socket);
      }
    };
    socket.on('data', onData);
    socket.on('error', () => {});
  });
}

const addresses = Array.from({ length: 16 }, (_, i) => `127.0.0.${i + 1}`);

const cases = {
  // Sessions without a token that post pings and never poll: the server may
  // keep only so many pongs for them. A session ends at its ping time-out
  // (it never polls for the ping); another one from the same address takes
  // its turn. ARG: the bodies to post in all.
  async pings() {
    const total = Number(arg || 400);
    // As many pings as the body of a session that has not joined may hold.
    const body = Array(30000).fill('2').join('\x1e');
    let posted = 0, ended = 0, cut = 0;
    console.log('flooding');
    await Promise.all(addresses.map(async (from) => {
      let h = await handshake({ from });
      while (posted < total) {
        if (h.status !== 200) fail(`a handshake from ${from}: ${h.status}`);
        let res;
        try {
          res = await request('POST', `${base}?EIO=4&transport=polling&sid=${h.sid}`, { body, from });
        } catch (e) {
          // The listener may cut a connection that is slow to send its head
          // while the machine is busy; the post is tried again.
          if (++cut > 100) fail('too many connections cut: ' + e);
          continue;
        }
        if (res.status === 200) {
          posted += 1;
        } else if (res.status === 400 && JSON.parse(res.text).code === 1) {
          ended += 1;
          h = await handshake({ from });
        } else {
          fail(`a post from ${from}: ${res.status} ${res.text.slice(0, 200)}`);
        }
      }
    }));
    console.log(`posted ${posted} bodies of 30,000 pings; ${ended} sessions ended on the way, ${cut} connections cut`);
    done();
  },

  // The sessions that have not joined fill every place, from 16 addresses; a
  // paired app still gets in, and takes no place.
  async handshakes() {
    // Takes every free place: each address until it is refused. On a slow
    // machine the first sessions may end (they answer no ping) before the
    // last are open; a second round takes their places again.
    const fill = () => Promise.all([...addresses, '127.0.0.17'].map(async (from) => {
      while ((await handshake({ from })).status === 200) {
      }
    }));
    await fill();
    console.log('full');
    // Handshakes with the token from a full address, left unjoined.
    for (let i = 0; i < 20; i++) {
      const h = await handshake({ from: '127.0.0.1', tok: token });
      if (h.status !== 200) fail(`handshake ${i} with the token refused: ${h.status}`);
    }
    const apps = [];
    for (const [transports, version] of [[['polling', 'websocket'], 4], [['websocket'], 4], [['polling'], 4],
      [['polling'], 2], [['websocket'], 2]]) {
      await fill();
      const refused = await handshake({ from: '127.0.0.17' });
      if (refused.status !== 403) fail('a place is free without a token: ' + refused.status);
      apps.push(await joined(transports, version));
    }
    for (const a of apps) a.close();
    done();
  },

  // A joined app that stops reading and asks for ARG acknowledgements, each
  // answer about 550 bytes (the refusal names the port). It stays connected,
  // reading and sending nothing, until it is killed.
  async acks() {
    const count = Number(arg || 40000);
    const socket = await silentWebSocket(`${wsBase}?EIO=4&transport=websocket&token=${token}`);
    console.log('reading no more');
    const port = '/dev/' + 'n'.repeat(500);
    for (let i = 0; i < count; i += 1000) {
      const frames = [];
      for (let j = i; j < Math.min(count, i + 1000); j++) frames.push(frame(`42${j}["close","${port}-${j}"]`));
      // A pong on the off chance that a ping is due, unseen: the session
      // lives while the app sends, and ends at the first ping after it stops.
      frames.push(frame('3'));
      await new Promise((r) => socket.write(Buffer.concat(frames), r));
      await sleep(5);
    }
    console.log(`sent ${count}`);
    for (;;) await sleep(1000);
  },
};
if (!cases[name]) fail('no case ' + name);
cases[name]().catch((e) => fail(String(e && e.stack || e)));
