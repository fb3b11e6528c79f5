// Socket.io through the proxy without a valid token must not connect.
//   node refused.js URL [TOKEN]
// Prints "ok" when the connection is refused.
'use strict';
const { io } = require('socket.io-client');
const { fail, done, timeLimit } = require('../app');

const [, , url, token] = process.argv;
timeLimit(30000);
const opts = { transports: ['websocket'], reconnection: false, forceNew: true, rejectUnauthorized: false };
if (token) opts.query = { token };
const socket = io(url, opts);
socket.on('connect', () => fail('connected'));
socket.on('connect_error', () => done());
