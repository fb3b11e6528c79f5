// The two comparison servers, each printing its port and serving until killed:
//   node peers.js npm     the npm socket.io server with the same acknowledging handler
//   node peers.js echo    a bare ws server that echoes each acknowledged event's bytes
'use strict';
const http = require('http');
const kind = process.argv[2];
if (kind === 'npm') {
  const { Server } = require('socket.io');
  const httpServer = http.createServer();
  const io = new Server(httpServer, { transports: ['polling', 'websocket'] });
  io.on('connection', (socket) => socket.on('echo', (...args) => {
    const ack = args.pop();
    ack(...args);
  }));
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
      if (t.startsWith('40')) ws.send('40{"sid":"benchsocket"}');
      else if (t.startsWith('42')) {
        const m = /^42(\d+)\["echo",?(.*)$/.exec(t);
        if (m) ws.send('43' + m[1] + '[' + m[2]);
      }
    });
  });
}
