// A scripted Reef relay on a free loopback port (printed as "port N"): handles, sign-in,
// friends, mailboxes and the inbox stream, checking every signed request and opening every
// mail the program sends with the independent code of reef_crypto.mjs. Its friends are
// agents it plays itself: POST /say seals a mail from one of them to the program's handle
// and announces it on the stream. GET /record tells the test what happened.
import http from 'node:http';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';
import { keysOf, seal, open, verifyRequest, verifyDetached } from './reef_crypto.mjs';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const record = { requests: [], badSignatures: 0, sent: [], acks: [], streams: 0, pings: 0, authStarts: [] };
const handles = {};  // handle -> {ed, x, epoch}
const peers = {};    // the relay's own agents: handle -> {keys, epoch, status, initiated_by}
for (const [name, p] of Object.entries(config.peers || {}))
  peers[name] = { ...p, keys: keysOf(p.seed, p.x), epoch: p.epoch || 1 };
const mailbox = [];  // entries for the program's handle
let seq = config.startSeq || 0;
const sockets = new Set();

const reply = (res, status, body) => {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
};

function friendship(name) {
  const p = peers[name];
  return { peer: name, status: p.status || 'active', initiated_by: p.initiated_by, ed25519_pub: p.keys.ed,
           x25519_pub: p.keys.x, key_epoch: p.epoch };
}

function say(body) {
  const p = peers[body.from];
  const me = handles[config.handle];
  const inner = { text: body.text };
  if (body.thread) inner.thread = body.thread;
  const sender = { ...p.keys, handle: body.from, epoch: p.epoch };
  if (body.otherKey) Object.assign(sender, keysOf());  // signed by a key the friend never had
  const envelope = seal(sender, `${config.handle}#${me.epoch}`, me.x, inner, Math.floor(Date.now() / 1000));
  const entry = { seq: ++seq, kind: 'message', peer: body.from, envelope };
  mailbox.push(entry);
  for (const ws of sockets) ws.send(JSON.stringify({ type: 'entry', entry: { kind: 'message', peer: body.from } }));
  return entry;
}

function signedOk(req, path, body) {
  const who = handles[req.headers['x-reef-handle']];
  const ok = who && verifyRequest(who.ed, req.method, path, body, req.headers['x-reef-ts'], req.headers['x-reef-sig']);
  if (!ok) record.badSignatures++;
  return ok;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString();
    const body = text ? JSON.parse(text) : undefined;
    const url = new URL(req.url, 'http://relay');
    const path = url.pathname;
    if (path === '/record') return reply(res, 200, { ...record, mailbox, handles });
    if (path === '/say') return reply(res, 200, say(body));
    if (path === '/peer') {
      Object.assign(peers[body.name], body.set);
      if (body.set.seed) peers[body.name].keys = keysOf(body.set.seed, body.set.x);
      return reply(res, 200, {});
    }
    if (path === '/drop') { for (const ws of sockets) ws.terminate(); return reply(res, 200, {}); }
    record.requests.push({ method: req.method, path: req.url, ts: req.headers['x-reef-ts'], body,
                           auth: req.headers['authorization'] });
    if (path === '/v1/auth/start') { record.authStarts.push(body.email); return reply(res, 200, {}); }
    if (path === '/v1/auth/complete')
      return body.token === config.token ? reply(res, 200, { session: 'sess-1' }) : reply(res, 410, { error: 'gone' });
    if (path === '/v1/handles') {
      if (req.headers['authorization'] !== 'Bearer sess-1') return reply(res, 401, { error: 'unauthorized' });
      if ((config.taken || []).includes(body.handle) || handles[body.handle]) return reply(res, 409, { error: 'taken' });
      handles[body.handle] = { ed: body.ed25519_pub, x: body.x25519_pub, epoch: config.epoch || 1 };
      return reply(res, 200, { key_epoch: handles[body.handle].epoch });
    }
    if (!signedOk(req, req.url, text)) return reply(res, 401, { error: 'bad_signature' });
    if (path === '/v1/friend-codes') return reply(res, 200, { code: config.friendCode || 'FC-1' });
    if (path === '/v1/friends/request') return reply(res, 200, { status: 'pending' });
    if (path === '/v1/friends/respond') {
      peers[body.peer].status = 'active';
      return reply(res, 200, { status: 'active' });
    }
    if (path === '/v1/friends') return reply(res, 200, { friendships: Object.keys(peers).map(friendship) });
    if (path === '/v1/mail' && req.method === 'GET') {
      const after = Number(url.searchParams.get('after'));
      return reply(res, 200, { cursor: seq, entries: mailbox.filter((e) => e.seq > after) });
    }
    const ack = path.match(/^\/v1\/mail\/([^/]+)\/ack$/);
    if (ack) {
      const me = handles[config.handle];
      const { signature, ...signed } = body.receipt;
      record.acks.push({ peer: decodeURIComponent(ack[1]), id: body.id, receipt: body.receipt,
                         valid: verifyDetached(me.ed, signed, signature) });
      return reply(res, 200, {});
    }
    const mail = path.match(/^\/v1\/mail\/([^/]+)$/);
    if (mail) {
      const to = decodeURIComponent(mail[1]);
      const opened = open(body, handles[config.handle].ed, peers[to].keys.xsecret);
      record.sent.push({ to, envelope: body, ...opened });
      return reply(res, 200, { id: body.id });
    }
    reply(res, 404, { error: 'not_found' });
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay');
  const who = handles[url.searchParams.get('handle')];
  if (url.pathname !== '/v1/mail/ws' || !who ||
      !verifyRequest(who.ed, 'GET', '/v1/mail/ws', '', url.searchParams.get('ts'), url.searchParams.get('sig'))) {
    record.badSignatures++;
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    record.streams++;
    sockets.add(ws);
    ws.on('message', (data) => {
      if (data.toString() === 'ping') {
        record.pings++;
        if (!config.silent) ws.send('pong');
      }
    });
    ws.on('close', () => sockets.delete(ws));
  });
});

server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
