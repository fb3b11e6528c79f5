// An app of the stand-in driver's socket.io server: connects to URL with a
// device token, says "connected", prints the acknowledgement of one event it
// emits ("ack" and its JSON), collects the "job:event" events it is sent
// until it has COUNT of them and the acknowledgement, prints them as one
// JSON array and exits.
// Usage: node app_events.js URL TOKEN COUNT
'use strict';
const { connect, timeLimit, until, done } = require('../app');

const [url, token, count] = process.argv.slice(2);
timeLimit(90000);
const s = connect(url, token);
// The events can all come before the acknowledgement: the app ends only once
// it has both.
let acked = false;
s.on('connect', () => {
  console.log('connected');
  s.emit('standin:echo', 1, { a: 2 }, (got) => {
    console.log('ack ' + JSON.stringify(got));
    acked = true;
  });
});
const jobEvents = () => s.events.filter((e) => e[0] === 'job:event').length;
until(() => acked && jobEvents() >= Number(count), 'the ack and job:event x' + count, 85000).then(
  () => {
    console.log(JSON.stringify(s.events.filter((e) => e[0] === 'job:event').map((e) => e[1][0])));
    s.close();
    done();
  },
);
