// node measure.js roundtrip PORT N     acknowledged round trips over WebSocket: p50 p99 in ms
// node measure.js fanout PORT CLIENTS HZ COUNT   emit-to-client latency of "controller:state"
'use strict';
const { io } = require('socket.io-client');
const [, , kind, port, a, b, c] = process.argv;
const url = 'http://127.0.0.1:' + port;
const pct = (xs, p) => xs.slice().sort((x, y) => x - y)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

if (kind === 'roundtrip') {
  const n = Number(a);
  const s = io(url, { transports: ['websocket'], query: { token: 'bench' } });
  const times = [];
  s.on('connect', () => {
    let i = 0;
    const payload = { port: '/dev/x', line: 'G1 X1 Y2' };
    const next = () => {
      const t0 = process.hrtime.bigint();
      s.emit('echo', payload, () => {
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
        if (++i < n) next();
        else {
          console.log(pct(times, 0.5).toFixed(4), pct(times, 0.99).toFixed(4));
          process.exit(0);
        }
      });
    };
    for (let w = 0; w < 200; w++) s.emit('echo', payload, () => {});
    setTimeout(next, 200);
  });
} else {
  const clients = Number(a), hz = Number(b), count = Number(c);
  const lat = [];
  let ready = 0, got = 0;
  const sockets = [];
  for (let k = 0; k < clients; k++) {
    const s = io(url, { transports: ['websocket'], forceNew: true, query: { token: 'bench' } });
    sockets.push(s);
    s.on('controller:state', (st) => {
      lat.push(performance.timeOrigin + performance.now() - st.sentAt);
      if (++got === clients * count) {
        console.log(pct(lat, 0.5).toFixed(4), pct(lat, 0.99).toFixed(4));
        process.exit(0);
      }
    });
    s.on('connect', () => {
      if (++ready === clients) sockets[0].emit('fanout', hz, count, () => {});
    });
  }
}
