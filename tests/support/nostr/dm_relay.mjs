// A small NIP-01 relay on loopback for Nostr direct messages, with nostr-tools as the
// independent signer, verifier and NIP-04 encrypter: stored events with live subscriptions,
// and every event a client publishes verified, recorded and confirmed (or refused, or left
// unconfirmed, as the test sets).
//
// Usage: node dm_relay.mjs CONFIG.json
//   CONFIG: {"answer": "accept" | "refuse" | "limit" (refused as rate-limited) | "silent", "ignoreSince": true (stored events are sent whatever the since),
//            "closeWith": text (every subscription is answered with ["CLOSED", id, text]),
//            "limitOnce": n (the n-th publication, counting from 1, is refused as rate-limited)}
// Prints "port {n}" once it listens. HTTP on the same port:
//   POST /dm       {"key": sender secret hex, "to": recipient pubkey hex, "text", "at": secs,
//                   "encryptFor": pubkey hex (default "to"), "signWith": secret hex (default "key"),
//                   "store": false (only live subscribers get it)}
//                  signs a kind-4 event, stores it, sends it to live subscriptions; answers the event
//   POST /inject   {"event"} stores a given event and sends it to live subscriptions
//   POST /decrypt  {"key": secret hex, "from": pubkey hex, "content"} → {"text"} (nostr-tools' NIP-04)
//   POST /answer   {"answer": "accept" | "refuse" | "limit" | "silent"} for later publications
//   GET  /record   {"reqs": [[subscription, filter]], "published": [{event, valid}], "connections": n}
//   POST /drop     closes every client socket
import http from 'node:http';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip04 from 'nostr-tools/nip04';
import { hexToBytes } from 'nostr-tools/utils';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let answer = config.answer || 'accept';
const record = { reqs: [], published: [], connections: 0 };
const stored = [];
const sockets = new Set();

function matches(filter, event) {
  if (filter.kinds && !filter.kinds.includes(event.kind)) return false;
  if (filter['#p'] && !event.tags.some((t) => t[0] === 'p' && filter['#p'].includes(t[1]))) return false;
  if (!config.ignoreSince && typeof filter.since === 'number' && event.created_at < filter.since) return false;
  return true;
}

function broadcast(event) {
  for (const s of sockets)
    for (const [id, filter] of s.subs) if (matches(filter, event)) s.send(JSON.stringify(['EVENT', id, event]));
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const reply = (status, value) => {
      const text = JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    if (req.method === 'GET' && req.url === '/record') return reply(200, record);
    if (req.method === 'POST' && req.url === '/drop') {
      for (const s of sockets) s.terminate();
      return reply(200, {});
    }
    const input = body ? JSON.parse(body) : {};
    if (req.method === 'POST' && req.url === '/answer') {
      answer = input.answer;
      return reply(200, {});
    }
    if (req.method === 'POST' && req.url === '/inject') {
      stored.push(input.event);
      broadcast(input.event);
      return reply(200, input.event);
    }
    if (req.method === 'POST' && req.url === '/decrypt') {
      try {
        return reply(200, { text: nip04.decrypt(hexToBytes(input.key), input.from, input.content) });
      } catch (e) {
        return reply(200, { error: String(e) });
      }
    }
    if (req.method === 'POST' && req.url === '/dm') {
      const secret = hexToBytes(input.key);
      const content = nip04.encrypt(secret, input.encryptFor || input.to, input.text);
      const template = { kind: 4, created_at: input.at ?? Math.floor(Date.now() / 1000), content, tags: [['p', input.to]] };
      const event = finalizeEvent({ ...template }, secret);
      // The right id of the sender's fields, with a signature some other key made.
      if (input.signWith) event.sig = finalizeEvent({ ...template }, hexToBytes(input.signWith)).sig;
      if (input.store !== false) stored.push(event);
      broadcast(event);
      return reply(200, event);
    }
    reply(404, {});
  });
});

const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
  ws.subs = new Map();
  sockets.add(ws);
  record.connections += 1;
  ws.on('close', () => sockets.delete(ws));
  ws.on('message', (data) => {
    let frame;
    try { frame = JSON.parse(data.toString()); } catch { return; }
    const [type] = frame;
    if (type === 'REQ') {
      const [, id, filter] = frame;
      record.reqs.push([id, filter]);
      if (config.closeWith) return ws.send(JSON.stringify(['CLOSED', id, config.closeWith]));
      ws.subs.set(id, filter);
      for (const e of stored.filter((e) => matches(filter, e))) ws.send(JSON.stringify(['EVENT', id, e]));
      ws.send(JSON.stringify(['EOSE', id]));
      return;
    }
    if (type === 'EVENT') {
      const e = frame[1];
      const valid = verifyEvent({ ...e });
      record.published.push({ event: e, valid });
      const how = config.limitOnce === record.published.length ? 'limit' : answer;
      if (how === 'silent') return;
      const accepted = valid && how === 'accept';
      const refusal = !valid ? 'invalid: bad signature' : how === 'limit' ? 'rate-limited: slow down' : 'blocked: not today';
      ws.send(JSON.stringify(['OK', e.id, accepted, accepted ? '' : refusal]));
      if (accepted) { stored.push(e); broadcast(e); }
    }
  });
});

server.listen(0, '127.0.0.1', () => { console.log(`port ${server.address().port}`); });
