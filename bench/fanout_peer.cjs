'use strict';
// Peer for bench/fanout.sh: the same fan-out job done by Node.js with the `ws`
// package, on Unix sockets.
//
//   node bench/fanout_peer.cjs UI-SOCK EVENTS-SOCK
//   (`ws` must be resolvable, e.g. NODE_PATH=<dir>/node_modules)
//
// - HTTP server on UI-SOCK: WebSocket upgrade on /ws/user/<id> (no identity
//   check, like the server in development mode) and GET /health answering
//   {"active_ws_connections":N,...}.
// - Reads EVENTS-SOCK like the server's subscriber: frames of a 4-byte
//   big-endian length and a JSON body {"recipients":[...],"event":{...}};
//   reconnects after 1, 2, 4 ... 30 s.
// - Per user with at least one connection: a sequence number, a replay ring of
//   the last 500 frames, and every event sent to each of the user's
//   connections as {"seq":N,<the event's members>}, so the browser sees the same
//   text as from the server. The JSON text is built once per user (the number
//   differs per user), not once per connection.
// - A connection whose send buffer holds more than MAX_BUFFERED bytes skips
//   events (the server's connections skip events when they lag, too); the
//   count of skipped frames is printed to stderr on exit.

const http = require('http');
const net = require('net');
const fs = require('fs');
const { WebSocketServer } = require('ws');

const [uiPath, eventsPath] = process.argv.slice(2);
if (!uiPath || !eventsPath) {
  console.error('usage: node fanout_peer.cjs UI-SOCK EVENTS-SOCK');
  process.exit(2);
}

const REPLAY_CAPACITY = 500;
const MAX_BUFFERED = Number(process.env.PEER_MAX_BUFFERED || 1 << 20);
const MAX_ENVELOPE = 1 << 20;

const sessions = new Map(); // user id -> { seq, ring, ringPos, conns: Set }
let active = 0;
let skipped = 0;
let malformed = 0;

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

const server = http.createServer((req, res) => {
  if (req.url === '/health') {
    const body = JSON.stringify({ active_ws_connections: active, service: 'fanout_peer', status: 'ok' });
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found');
});

server.on('upgrade', (req, socket, head) => {
  const m = /^\/ws\/user\/(\d+)(\?.*)?$/.exec(req.url);
  if (!m) {
    socket.destroy();
    return;
  }
  const uid = Number(m[1]);
  wss.handleUpgrade(req, socket, head, (ws) => {
    let s = sessions.get(uid);
    if (!s) {
      s = { seq: 0, ring: new Array(REPLAY_CAPACITY), ringPos: 0, conns: new Set() };
      sessions.set(uid, s);
    }
    s.conns.add(ws);
    active++;
    ws.on('message', () => {}); // pongs and typing signals: not relayed here
    ws.on('error', () => {});
    ws.on('close', () => {
      active--;
      s.conns.delete(ws);
      if (s.conns.size === 0 && sessions.get(uid) === s) sessions.delete(uid);
    });
  });
});

function fanout(envelope) {
  const text = JSON.stringify(envelope.event);
  const tail = text.length > 2 ? ',' + text.slice(1) : '}';
  for (const uid of envelope.recipients) {
    const s = sessions.get(uid);
    if (!s) continue;
    const frame = '{"seq":' + ++s.seq + tail;
    s.ring[s.ringPos] = frame;
    s.ringPos = (s.ringPos + 1) % REPLAY_CAPACITY;
    for (const ws of s.conns) {
      if (ws.bufferedAmount > MAX_BUFFERED) skipped++;
      else ws.send(frame);
    }
  }
}

function subscribe(backoff) {
  const sock = net.connect(eventsPath);
  let chunks = [];
  let have = 0;
  sock.on('connect', () => console.error('fanout_peer: connected to ' + eventsPath));
  sock.on('data', (data) => {
    chunks.push(data);
    have += data.length;
    let buf = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, have);
    let off = 0;
    while (buf.length - off >= 4) {
      const len = buf.readUInt32BE(off);
      if (len > MAX_ENVELOPE) {
        console.error('fanout_peer: envelope size ' + len + ' too large');
        sock.destroy();
        return;
      }
      if (buf.length - off - 4 < len) break;
      const body = buf.toString('utf8', off + 4, off + 4 + len);
      off += 4 + len;
      let env;
      try {
        env = JSON.parse(body);
      } catch (e) {
        malformed++;
        continue;
      }
      if (env && Array.isArray(env.recipients) && env.event && typeof env.event.type === 'string') fanout(env);
      else malformed++;
    }
    buf = off === buf.length ? null : buf.subarray(off);
    chunks = buf ? [buf] : [];
    have = buf ? buf.length : 0;
  });
  sock.on('error', (e) => console.error('fanout_peer: events.sock: ' + e.message));
  sock.on('close', (hadError) => {
    const wait = hadError ? backoff : 1000;
    setTimeout(() => subscribe(hadError ? Math.min(backoff * 2, 30000) : 2000), wait);
  });
}

try {
  fs.unlinkSync(uiPath);
} catch (e) {
  // not there
}
server.listen({ path: uiPath, backlog: 4096 }, () => {
  console.error('fanout_peer: listening on ' + uiPath);
  subscribe(1000);
});

function bye() {
  console.error('fanout_peer: skipped ' + skipped + ' frame(s) of lagging connections, ' + malformed + ' malformed');
  process.exit(0);
}
process.on('SIGTERM', bye);
process.on('SIGINT', bye);
