// A scripted Urbit ship's web interface (Eyre) on loopback: the +code login that sets the
// urbauth- cookie, channels that take JSON actions by PUT and stream events as server-sent
// events, and events kept per channel until acknowledged, so a stream opened again gets what
// was not acknowledged yet (after its Last-Event-ID).
//
// Usage: node eyre_ship.mjs CONFIG.json
//   CONFIG: {"ship": "zod", "code": "lidlut-tabwed-pillex-ridrup", "failRsvp": n (refuse the first n
//            chat-dm-rsvp pokes with HTTP 500), "holdRsvp": true (answer chat-dm-rsvp pokes only
//            after POST /release), "streamStatus": [status, …] (answers of the next stream
//            requests before the 200s)}
// Prints "port {n}" once it listens. Besides Eyre's own paths:
//   POST /say     {"from": "~nec", "text", "whom": (default "from"), "author": (default "from")}
//                 sends a DM post to the open channel as the next event; answers {"event": id, "post": id}
//   POST /event   {"data": text} sends a raw event (with the next id) to the open channel
//   POST /drop    ends every open stream
//   POST /release answers the held chat-dm-rsvp pokes, and every later one at once
//   GET  /record  {"logins", "puts": [{"channel", "actions"}], "streams": [{"channel", "lastEventId"}]}
import http from 'node:http';
import fs from 'node:fs';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const cookie = `urbauth-~${config.ship}=0v3.quon`;
let failRsvp = config.failRsvp || 0;
let holdRsvp = Boolean(config.holdRsvp);
const heldRsvps = [];  // answers waiting for /release
const streamStatus = [...(config.streamStatus || [])];
const record = { logins: 0, puts: [], streams: [] };
const channels = new Map();  // id → {events: [{id, text}], acked: 0, streams: Set}
let nextEvent = 0;
let openChannel = null;

function channel(id) {
  if (!channels.has(id)) channels.set(id, { events: [], acked: 0, streams: new Set() });
  return channels.get(id);
}

function send(data) {
  if (!openChannel) return null;
  const c = channel(openChannel);
  const event = { id: ++nextEvent, text: `id: ${nextEvent}\ndata: ${data}\n\n` };
  c.events.push(event);
  for (const s of c.streams) s.write(event.text);
  return event.id;
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const reply = (status, value, headers = {}) => {
      const text = value === undefined ? '' : JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
      res.end(text);
    };
    const path = req.url;
    if (req.method === 'POST' && path === '/~/login') {
      record.logins += 1;
      if (body !== `password=${config.code}`) return reply(400, {});
      return reply(204, undefined, { 'Set-Cookie': [`${cookie}; Path=/; Max-Age=604800`, 'other=1; Path=/'] });
    }
    const match = path.match(/^\/~\/channel\/([^/?]+)$/);
    if (match) {
      if (req.headers.cookie !== cookie) return reply(403, {});
      const id = match[1];
      if (req.method === 'PUT') {
        const actions = JSON.parse(body);
        record.puts.push({ channel: id, actions });
        if (actions.some((a) => a.mark === 'chat-dm-rsvp') && failRsvp > 0) {
          failRsvp -= 1;
          return reply(500, {});
        }
        if (actions.some((a) => a.mark === 'chat-dm-rsvp') && holdRsvp) {
          heldRsvps.push(() => reply(204));
          return;
        }
        const c = channel(id);
        for (const a of actions) {
          if (a.action === 'subscribe') openChannel = id;
          if (a.action === 'ack') c.acked = Math.max(c.acked, a['event-id']);
          if (a.action === 'delete') for (const s of c.streams) s.end();
        }
        return reply(204);
      }
      if (req.method === 'GET') {
        const last = req.headers['last-event-id'];
        record.streams.push({ channel: id, lastEventId: last === undefined ? null : Number(last) });
        if (streamStatus.length > 0) return reply(streamStatus.shift(), {});
        if (!channels.has(id)) return reply(404, {});
        const c = channel(id);
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(':\n\n');
        const after = Math.max(c.acked, last === undefined ? 0 : Number(last));
        for (const e of c.events) if (e.id > after) res.write(e.text);
        c.streams.add(res);
        res.on('close', () => c.streams.delete(res));
        return;
      }
    }
    if (req.method === 'GET' && path === '/record') return reply(200, record);
    if (req.method === 'POST' && path === '/release') {
      holdRsvp = false;
      for (const answer of heldRsvps.splice(0)) answer();
      return reply(200, {});
    }
    if (req.method === 'POST' && path === '/drop') {
      for (const c of channels.values()) for (const s of c.streams) s.end();
      return reply(200, {});
    }
    const input = body ? JSON.parse(body) : {};
    if (req.method === 'POST' && path === '/say') {
      const post = `${input.from}/170.141.184.507.${nextEvent + 1}`;
      const update = { id: post, whom: input.whom || input.from,
                       response: { add: { memo: { author: input.author || input.from, sent: Date.now(),
                                                  content: [{ inline: [input.text] }] } } } };
      return reply(200, { event: send(JSON.stringify({ id: nextEvent + 1, response: 'diff', json: update })), post });
    }
    if (req.method === 'POST' && path === '/event') return reply(200, { event: send(input.data) });
    reply(404, {});
  });
});

server.listen(0, '127.0.0.1', () => { console.log(`port ${server.address().port}`); });
