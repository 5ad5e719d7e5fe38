// A small Buzz workspace relay on loopback, checking everything with nostr-tools rather than
// the program's own code: the NIP-42 login (a kind-22242 event over this relay's challenge,
// from a member key), NIP-11 with the relay's key in `self`, the rooms as kind-39002 member
// lists signed by the relay, stored room messages with live subscriptions, and every event
// the bot publishes verified and recorded.
//
// Usage: node buzz_relay.mjs CONFIG.json
//   CONFIG: {"relayKey": hex, "members": [pubkey hex], "botRoles": {room: role},
//            "profile": {"key": hex of the bot's key, "name": text} (optional)}
// Prints "port {n}" once it listens. HTTP on the same port:
//   GET /                 (Accept: application/nostr+json) the information document
//   POST /say             {"key": hex, "room": id, "content": text, "tags": [[...]], "at": secs}
//                         signs a kind-9 message, stores it, sends it to live subscriptions; answers the event
//   GET /record           {"logins": [pubkey], "reqs": [[subscription, filter]], "published": [{event, valid}]}
//   POST /drop            closes every client socket
import http from 'node:http';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { hexToBytes } from 'nostr-tools/utils';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const relaySecret = hexToBytes(config.relayKey);
const relayPub = getPublicKey(relaySecret);
const members = new Set(config.members);
const record = { logins: [], reqs: [], published: [] };
const stored = [];
const sockets = new Set();

function memberLists() {
  return Object.entries(config.botRoles || {}).map(([room, role]) =>
    finalizeEvent({ kind: 39002, created_at: 1700000000, content: '',
                    tags: [['d', room], ['p', config.members[0], '', role]] }, relaySecret));
}

function matches(filter, event) {
  if (filter.kinds && !filter.kinds.includes(event.kind)) return false;
  if (filter.authors && !filter.authors.includes(event.pubkey)) return false;
  if (filter['#h'] && !event.tags.some((t) => t[0] === 'h' && filter['#h'].includes(t[1]))) return false;
  if (filter['#p'] && !event.tags.some((t) => t[0] === 'p' && filter['#p'].includes(t[1]))) return false;
  if (typeof filter.since === 'number' && event.created_at < filter.since) return false;
  return true;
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
    if (req.method === 'GET' && req.url === '/') return reply(200, { name: 'test relay', self: relayPub });
    if (req.method === 'GET' && req.url === '/record') return reply(200, record);
    if (req.method === 'POST' && req.url === '/drop') {
      for (const s of sockets) s.terminate();
      return reply(200, {});
    }
    if (req.method === 'POST' && req.url === '/say') {
      const say = JSON.parse(body);
      const event = finalizeEvent({ kind: 9, created_at: say.at ?? Math.floor(Date.now() / 1000), content: say.content,
                                    tags: [['h', say.room], ...(say.tags || [])] }, hexToBytes(say.key));
      stored.push(event);
      for (const s of sockets)
        for (const [id, filter] of s.subs) if (matches(filter, event)) s.send(JSON.stringify(['EVENT', id, event]));
      return reply(200, event);
    }
    reply(404, {});
  });
});

const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
  ws.subs = new Map();
  ws.authed = false;
  sockets.add(ws);
  ws.on('close', () => sockets.delete(ws));
  const challenge = 'challenge-' + Math.random().toString(16).slice(2);
  ws.send(JSON.stringify(['NOTICE', 'welcome']));
  ws.send(JSON.stringify(['AUTH', challenge]));
  ws.on('message', (data) => {
    let frame;
    try { frame = JSON.parse(data.toString()); } catch { return; }
    const [type] = frame;
    if (type === 'AUTH') {
      const e = frame[1];
      const ok = verifyEvent(e) && e.kind === 22242 && e.tags.some((t) => t[0] === 'challenge' && t[1] === challenge) &&
                 members.has(e.pubkey);
      if (ok) { ws.authed = true; record.logins.push(e.pubkey); }
      ws.send(JSON.stringify(['OK', e.id, ok, ok ? '' : 'restricted: not a member']));
      return;
    }
    if (!ws.authed) return ws.send(JSON.stringify(['CLOSED', frame[1] ?? '', 'auth-required: log in first']));
    if (type === 'REQ') {
      const [, id, filter] = frame;
      record.reqs.push([id, filter]);
      let events = [];
      if (filter.kinds && filter.kinds.includes(39002)) events = memberLists().filter((e) => matches(filter, e));
      else if (filter.kinds && filter.kinds.includes(0)) {
        if (config.profile) events = [finalizeEvent({ kind: 0, created_at: 1700000000, tags: [],
                                                      content: JSON.stringify({ display_name: config.profile.name }) },
                                                    hexToBytes(config.profile.key))];
      } else {
        events = stored.filter((e) => matches(filter, e));
        ws.subs.set(id, filter);
      }
      for (const e of events) ws.send(JSON.stringify(['EVENT', id, e]));
      ws.send(JSON.stringify(['EOSE', id]));
      return;
    }
    if (type === 'CLOSE') { ws.subs.delete(frame[1]); return; }
    if (type === 'EVENT') {
      const e = frame[1];
      const valid = verifyEvent(e);
      // A text the workspace will not take (config.refuse) is refused as a relay's policy is.
      const blocked = valid && config.refuse !== undefined && e.content === config.refuse;
      record.published.push({ event: e, valid });
      if (valid && !blocked && e.kind === 9) stored.push(e);
      const reason = !valid ? 'invalid: bad signature' : blocked ? 'blocked: not in this room' : '';
      ws.send(JSON.stringify(['OK', e.id, valid && !blocked, reason]));
    }
  });
});

server.listen(0, '127.0.0.1', () => { console.log(`port ${server.address().port}`); });
