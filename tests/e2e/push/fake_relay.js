// A relay service for the tests: HTTPS on a free loopback port with the
// certificate the test made. Every request is appended to the log as one JSON
// line (method, path, headers, body and, when the ticket's key is known, the
// decrypted plaintext and the nonce). The ticket's first word chooses the
// answer, so one relay serves every case of a test:
//   ok 200 {}            gone 410            unauth 401
//   fail 500 {"reason":"Boom"}   noreason 500 {"x":1}   text 500 plain text
//   busy 503 {"error":"Busy"}    mixed 500 {"reason":"Why","error":"Err"}
//   numreason 500 {"reason":5,"error":"Err"}
//   reset: the connection is destroyed     hold: head at once, body never
//   slow: 200 after 2 s   redirect: 307 to another path
//   wait: 410 once the file LOG.release exists
// Usage: node fake_relay.js CERT KEY LOG KEYS-FILE; prints "port N".
const https = require('https');
const fs = require('fs');
const crypto = require('crypto');
const [cert, key, logFile, keysFile] = process.argv.slice(2);

function keys() {
  try { return JSON.parse(fs.readFileSync(keysFile, 'utf8')); } catch (e) { return {}; }
}

function open(keyText, sealed) {
  const raw = Buffer.from(sealed, 'base64');
  const nonce = raw.subarray(0, 12);
  const tag = raw.subarray(raw.length - 16);
  const data = raw.subarray(12, raw.length - 16);
  const d = crypto.createDecipheriv('aes-256-gcm', Buffer.from(keyText, 'base64'), nonce);
  d.setAuthTag(tag);
  return { plaintext: Buffer.concat([d.update(data), d.final()]).toString('utf8'), nonce: nonce.toString('hex') };
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const entry = { method: req.method, path: req.url, headers: req.headers, body, at: Date.now() };
    let ticket = '';
    try {
      const parsed = JSON.parse(body);
      ticket = parsed.ticket || '';
      const k = keys()[ticket];
      if (k && parsed.ciphertext) Object.assign(entry, open(k, parsed.ciphertext));
    } catch (e) {
      entry.error = String(e);
    }
    fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
    const word = ticket.split(/[-\s]/)[0];
    const json = (status, obj) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    switch (word) {
      case 'gone': return json(410, { reason: 'Unregistered' });
      case 'unauth': return json(401, { error: 'BadTicket' });
      case 'fail': return json(500, { reason: 'Boom' });
      case 'noreason': return json(500, { x: 1 });
      case 'busy': return json(503, { error: 'Busy' });
      case 'mixed': return json(500, { reason: 'Why', error: 'Err' });
      case 'numreason': return json(500, { reason: 5, error: 'Err' });
      case 'text':
        res.writeHead(500, { 'content-type': 'text/plain' });
        return res.end('not json');
      case 'reset': return req.socket.destroy();
      case 'hold':
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': '100' });
        res.write('{"reas');
        return;  // the rest never comes
      case 'slow': return setTimeout(() => json(200, {}), 2000);
      case 'wait': {
        const poll = () => (fs.existsSync(logFile + '.release') ? json(410, { reason: 'Unregistered' }) : setTimeout(poll, 50));
        return poll();
      }
      case 'redirect':
        res.writeHead(307, { location: '/elsewhere' });
        return res.end();
      default: return json(200, {});
    }
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
