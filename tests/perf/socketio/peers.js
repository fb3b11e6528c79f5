// The comparison servers, each printing its port and serving until killed:
//   node peers.js npm [KEY CERT]  the npm socket.io server with the handlers of
//                                 the bench server ("echo" acknowledges its
//                                 arguments, "fanout" emits "controller:state"
//                                 to every socket); over TLS with KEY and CERT
//   node peers.js echo            a bare ws server that echoes each
//                                 acknowledged event's bytes and answers pings
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const kind = process.argv[2];
if (kind === 'npm') {
  const { Server } = require('socket.io');
  const [key, cert] = process.argv.slice(3);
  const httpServer = key ? https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) })
                         : http.createServer();
  const io = new Server(httpServer, { transports: ['polling', 'websocket'], allowEIO3: true });
  const state = () => ({
    status: { activeState: 'Run', mpos: { x: '1.000', y: '2.000', z: '3.000' } },
    sentAt: performance.timeOrigin + performance.now(),
  });
  io.on('connection', (socket) => {
    socket.on('echo', (...args) => {
      const ack = args.pop();
      ack(...args);
    });
    socket.on('fanout', (hz, count, ack) => {
      let sent = 0;
      const t = setInterval(() => {
        io.emit('controller:state', state());
        if (++sent >= count) clearInterval(t);
      }, 1000 / hz);
      ack();
    });
  });
  httpServer.listen(0, '127.0.0.1', () => console.log(httpServer.address().port));
} else {
  const { WebSocketServer } = require('ws');
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 }, () => console.log(wss.address().port));
  // Speaks just enough Engine.IO for socket.io-client: the open packet, the
  // CONNECT answer, then every event is answered with the same bytes as an ACK.
  wss.on('connection', (ws) => {
    ws.send('0{"sid":"bench","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000}');
    ws.on('message', (data) => {
      const t = data.toString();
      if (t === '2') ws.send('3');
      else if (t.startsWith('40')) ws.send('40{"sid":"benchsocket"}');
      else if (t.startsWith('42')) {
        const m = /^42(\d+)\["echo",?(.*)$/.exec(t);
        if (m) ws.send('43' + m[1] + '[' + m[2]);
      }
    });
  });
}
