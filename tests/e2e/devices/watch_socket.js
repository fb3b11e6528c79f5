// Connects one app with a token and prints "connected", then "disconnected
// REASON" when the server drops it; ends after that or after 20 s.
const { io } = require('socket.io-client');
const [, , url, token] = process.argv;
const socket = io(url, { query: { token }, reconnection: false, forceNew: true, rejectUnauthorized: false,
                         transports: ['websocket'] });
socket.on('connect', () => console.log('connected'));
socket.on('connect_error', (e) => { console.log('connect_error ' + e.message); process.exit(1); });
socket.on('disconnect', (reason) => { console.log('disconnected ' + reason); process.exit(0); });
setTimeout(() => { console.log('timeout'); process.exit(1); }, 20000);
