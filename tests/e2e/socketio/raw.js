// Raw Engine.IO requests that no well-behaved client sends, one case per run:
//   node raw.js CASE URL [TOKEN]
// Prints "ok" and exits 0 when the server answers as it must.
'use strict';
const WebSocket = require('ws');
const { fail, done, timeLimit } = require('../app');

const [, , name, url, token = 'good'] = process.argv;
const base = url + '/socket.io/';
if (url.startsWith('https:')) process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
const wsBase = url.replace(/^http/, 'ws') + '/socket.io/';

// The deaf client moves some MiB through the server, which a sanitizer build
// on a busy machine takes a while to read: it is given longer.
timeLimit(Number(process.env.CASE_TIMEOUT_MS || (name === 'deaf_websocket' ? 90000 : 20000)));
// How much later than its time a silent session may be closed: the server and
// this script share two slow, busy cores on the test machine, with compiles and
// other tests beside them. Still far less than a time-out counted twice.
const lateness = 8000;

async function handshake(eio, tok = token) {
  const res = await fetch(`${base}?EIO=${eio}&transport=polling&token=${tok}`);
  const text = await res.text();
  const open = eio === 4 ? text.split('\x1e')[0] : text.slice(text.indexOf(':') + 1);
  const json = JSON.parse(open.slice(1, eio === 4 ? undefined : open.indexOf('}') + 1));
  return { sid: json.sid, open: json, text };
}

async function expectError(res, status, code) {
  const body = await res.text();
  if (res.status !== status) fail(`status ${res.status}, wanted ${status}: ${body}`);
  if (code !== undefined) {
    const j = JSON.parse(body);
    if (j.code !== code) fail(`code ${j.code}, wanted ${code}`);
  }
}

async function post(eio, sid, body, headers = {}) {
  return fetch(`${base}?EIO=${eio}&transport=polling&sid=${sid}`, { method: 'POST', body, headers });
}

async function stillServes() {
  const h = await handshake(4);
  if (!h.sid) fail('server no longer opens sessions');
}

const cases = {
  async unknown_sid() {
    await expectError(await fetch(`${base}?EIO=4&transport=polling&sid=nosuchsession`), 400, 1);
    await expectError(await fetch(`${base}?EIO=3&transport=polling&sid=nosuchsession`), 400, 1);
    await expectError(await fetch(`${base}?EIO=5&transport=polling`), 400, 5);
    await expectError(await fetch(`${base}?EIO=4&transport=carrier`), 400, 0);
    await expectError(await fetch(`${base}?EIO=4&transport=polling`, { method: 'PUT' }), 400, 2);
    done();
  },
  // A session that has not joined may not send a big body; the server stays well.
  async big_unjoined_post() {
    const h = await handshake(4, 'bad');
    const big = '4' + '2["x","' + 'a'.repeat(10 * 1024 * 1024) + '"]';
    let status = 0;
    try {
      status = (await post(4, h.sid, big)).status;
    } catch (e) {
      status = -1;  // the server may close the connection while the body still flows
    }
    if (status !== 413 && status !== -1) fail('status ' + status);
    await expectError(await fetch(`${base}?EIO=4&transport=polling&sid=${h.sid}`), 400, 1);
    await stillServes();
    done();
  },
  // Malformed payloads close the session with the protocol's error.
  async malformed() {
    const bodies = [
      [4, '9'], [4, 'bAAAA'], [4, '42["x"'], [4, '4' + '5' + '1-["x",{"_placeholder":true,"num":0}]'],
      [4, '40{"a":'], [4, '42\x1e\x1e2'], [3, '5:40'], [3, '2:b4AA'], [3, 'x:40'],
    ];
    for (const [eio, body] of bodies) {
      const h = await handshake(eio);
      const res = await post(eio, h.sid, body);
      await expectError(res, 400, 3);
      await expectError(await fetch(`${base}?EIO=${eio}&transport=polling&sid=${h.sid}`), 400, 1);
    }
    // Invalid UTF-8 in a body.
    const h = await handshake(4);
    const res = await post(4, h.sid, Buffer.from([0x34, 0x32, 0x5b, 0xff, 0x5d]));
    await expectError(res, 400, 3);
    await stillServes();
    done();
  },
  // A raw WebSocket that never answers pings is closed after interval + time-out.
  async silent_websocket() {
    // From before the request: the server counts from the session's start.
    // A monotonic clock, as the server's: the wall clock may be stepped.
    const opened = performance.now();
    const ws = new WebSocket(`${wsBase}?EIO=4&transport=websocket&token=${token}`, { rejectUnauthorized: false });
    let interval = 0, timeout = 0, pings = 0;
    ws.on('message', (data) => {
      const text = data.toString();
      if (text[0] === '0') {
        const o = JSON.parse(text.slice(1));
        interval = o.pingInterval; timeout = o.pingTimeout;
        ws.send('40');
      } else if (text === '2') {
        pings += 1;
      }
    });
    ws.on('close', () => {
      const took = Math.round(performance.now() - opened);
      if (pings !== 1) fail('pings ' + pings);
      // Never early; late by what a loaded machine takes to wake and close.
      if (took < interval + timeout - 100 || took > interval + timeout + lateness)
        fail(`closed after ${took} ms, wanted about ${interval + timeout}`);
      done();
    });
    ws.on('error', (e) => fail(String(e)));
  },
  // A client that stops reading while its answers pile up. It answers the
  // pings it no longer reads for a while (a pong after each event, so that
  // they keep up with the server's reading), then stops: its session ends at
  // the ping time-out while the server waits for its next event, and its
  // connection, which takes nothing more, is cut a time-out after that
  // rather than held for the packets and the goodbye it would never read.
  // Reading again later, it finds the connection ended without the close
  // handshake.
  async deaf_websocket() {
    const ws = new WebSocket(`${wsBase}?EIO=4&transport=websocket&token=${token}`, { rejectUnauthorized: false });
    let interval = 0, timeout = 0, joined = false, reading = true;
    ws.on('message', (data) => {
      const text = data.toString();
      if (text[0] === '0') {
        const o = JSON.parse(text.slice(1));
        interval = o.pingInterval; timeout = o.pingTimeout;
        ws.send('40');
      } else if (text.startsWith('40') && !joined) {
        joined = true;
        ws._socket.pause();
        reading = false;
        // Far more answers than the socket buffers of both ends hold (a few MiB).
        const big = 'a'.repeat(64 * 1024);
        for (let i = 0; i < 160; i++) {
          ws.send(`42${i}["echo","${big}"]`);
          ws.send('3');
        }
        const pongs = setInterval(() => ws.send('3'), Math.max(50, timeout / 4));
        const sent = setInterval(() => {
          if (ws.bufferedAmount > 0) return;
          clearInterval(sent);
          setTimeout(() => {
            clearInterval(pongs);
            // Well after the session's end and the cut that follows it, late
            // as a busy machine may be.
            setTimeout(() => {
              reading = true;
              ws._socket.resume();
            }, interval + 2 * timeout + lateness);
          }, 1000);
        }, 50);
      }
    });
    ws.on('close', (code) => {
      if (!joined) fail('closed before it joined');
      if (!reading) fail('the connection ended before the client read again');
      if (code !== 1006) fail(`closed with ${code}: the connection waited for the client instead of being cut`);
      done();
    });
    ws.on('error', () => {});
  },
  // An Engine.IO 3 client that stops pinging is closed after interval + time-out.
  async silent_eio3() {
    // From before the handshake: the server counts from the session's start.
    const started = performance.now();
    const h = await handshake(3);
    const want = h.open.pingInterval + h.open.pingTimeout;
    for (;;) {
      const res = await fetch(`${base}?EIO=3&transport=polling&sid=${h.sid}`);
      const text = await res.text();
      if (res.status === 400) break;
      if (text.endsWith(':1')) break;  // the close packet
      if (performance.now() - started > want + 2 * lateness) fail('still open');
    }
    const took = Math.round(performance.now() - started);
    if (took < want - 100 || took > want + lateness) fail(`closed after ${took} ms, wanted about ${want}`);
    done();
  },
  // A fresh WebSocket and an upgrade: the probe, the switch, a NOOP dropped.
  async upgrade_noop() {
    const h = await handshake(4);
    await post(4, h.sid, '40');
    const ws = new WebSocket(`${wsBase}?EIO=4&transport=websocket&sid=${h.sid}`, { rejectUnauthorized: false });
    ws.on('open', () => ws.send('2probe'));
    ws.on('message', (data) => {
      const text = data.toString();
      if (text === '3probe') {
        ws.send('5');
        ws.send('6');
        ws.send('421["echo","after"]');
      } else if (text === '431["after"]') {
        done();
      }
    });
    ws.on('close', () => fail('closed'));
  },
  // Acknowledgements of every length around the WebSocket's frame sizes,
  // many under way at once, between pings of the WebSocket itself: each
  // arrives whole and in order (the long ones in the WebSocket's own pieces),
  // and every ping has its pong in turn.
  async frames() {
    const sizes = [];
    for (let n = 0; n < 4; n++) sizes.push(n);
    for (let n = 110; n < 136; n++) sizes.push(n);
    for (let n = 4075; n < 4100; n++) sizes.push(n);
    for (let n = 65520; n < 65540; n++) sizes.push(n);
    sizes.push(200000);
    const ws = new WebSocket(`${wsBase}?EIO=4&transport=websocket&token=${token}`, { rejectUnauthorized: false });
    let next = 0, pings = 0, pongs = 0;
    const check = () => {
      if (next === sizes.length && pongs === pings) done();
    };
    ws.on('pong', (data) => {
      if (data.toString() !== 'p' + pongs) fail(`pong ${data} out of turn, wanted p${pongs}`);
      pongs++;
      check();
    });
    ws.on('message', (data, binary) => {
      if (binary) fail('a binary message');
      const text = data.toString();
      if (text[0] === '0') return ws.send('40');
      if (text === '2') return ws.send('3');
      if (text.startsWith('42["startup"')) return;
      if (text.startsWith('40')) {
        sizes.forEach((n, i) => {
          ws.send(`42${i}["echo","${'x'.repeat(n)}"]`);
          if (i % 5 === 0) ws.ping('p' + pings++);
        });
        return;
      }
      if (next >= sizes.length) fail('an answer too many: ' + text.slice(0, 40));
      const want = `43${next}["${'x'.repeat(sizes[next])}"]`;
      if (text !== want) fail(`answer ${next} (${sizes[next]} x): got ${text.length} chars, ${text.slice(0, 40)}`);
      next++;
      check();
    });
    ws.on('close', () => fail('closed'));
    ws.on('error', (e) => fail(String(e)));
  },
  // Events written out once for several sockets ("spread" on the test
  // server: COUNT events, short and long, to every socket): each socket reads
  // every one of them, whole and in order.
  async spread() {
    const sockets = 4, count = 30;
    const text = (i) => `42["spread",${i},"${'y'.repeat([0, 4080 + (i % 30), 70000][i % 3])}"]`;
    let joined = 0, finished = 0;
    const all = [];
    for (let k = 0; k < sockets; k++) {
      const ws = new WebSocket(`${wsBase}?EIO=4&transport=websocket&token=${token}`, { rejectUnauthorized: false });
      all.push(ws);
      let next = 0;
      ws.on('message', (data) => {
        const t = data.toString();
        if (t[0] === '0') return ws.send('40');
        if (t === '2') return ws.send('3');
        if (t.startsWith('40')) return;
        if (t.startsWith('42["startup"')) {
          if (++joined === sockets) all[0].send(`42["spread",${count}]`);
          return;
        }
        if (t !== text(next)) fail(`socket ${k}, event ${next}: got ${t.length} chars, ${t.slice(0, 30)}`);
        if (++next === count && ++finished === sockets) done();
      });
      ws.on('close', () => fail('closed'));
      ws.on('error', (e) => fail(String(e)));
    }
  },
};
if (!cases[name]) fail('no case ' + name);
cases[name]().catch((e) => fail(String(e && e.stack || e)));
