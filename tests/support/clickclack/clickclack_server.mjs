// A scripted ClickClack server on a free loopback port (printed as "port N"): the bot's
// identity and workspaces, the one-time claim of a setup code, the workspace event log
// with cursors, messages, the reply routes with their nonces, and the realtime socket that
// refuses a wrong token with 401. POST /say adds a message and its event and pushes the
// event to every socket; GET /record tells the test what the program asked and posted.
import http from 'node:http';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const tokens = new Set([config.token || 'cc-token']);
const record = { requests: [], posts: [], claims: [], sockets: [] };
const messages = {};
const events = [];
const nonces = new Set();
let claimed = false;
let next = 0;
const sockets = new Set();

const reply = (res, status, body) => {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
};

function addEvent(type, payload) {
  const event = { cursor: `c${++next}`, type, payload };
  events.push(event);
  return event;
}

function say(body) {
  const id = body.id || `m${next + 1}`;
  const message = { id, author_id: 'u-ana', author: { display_name: 'Ana', kind: 'user' }, kind: 'message',
                    body: body.text, ...(body.message || {}) };
  messages[id] = message;
  const event = addEvent(body.type || 'message.created', { message_id: id, author_id: message.author_id });
  if (!body.quiet) for (const ws of sockets) ws.send(JSON.stringify(event));
  return event;
}

for (const m of config.messages || []) say({ ...m, quiet: true });

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString();
    const body = text ? JSON.parse(text) : undefined;
    const url = new URL(req.url, 'http://cc');
    const path = url.pathname;
    if (path === '/record') return reply(res, 200, record);
    if (path === '/say') return reply(res, 200, say(body));
    if (path === '/drop') { for (const ws of sockets) ws.terminate(); return reply(res, 200, {}); }
    record.requests.push({ method: req.method, path: req.url, auth: req.headers['authorization'] || null });
    if (path.endsWith('/api/bot-setup-codes/claim')) {
      record.claims.push(body);
      if (claimed || body.code !== config.setupCode) return reply(res, 410, { error: 'used' });
      claimed = true;
      tokens.add('cc-session');
      return reply(res, 200, { token: 'cc-session', ...(config.claimAnswer || { workspace: { id: 'wsp_team' } }) });
    }
    const base = config.basePath || '';
    if (!path.startsWith(base)) return reply(res, 404, { error: 'not here' });
    const route = path.slice(base.length);
    const bearer = (req.headers['authorization'] || '').replace(/^Bearer /, '');
    if (!tokens.has(bearer)) return reply(res, 401, { error: 'unauthorized' });
    if (route === '/api/me') return reply(res, 200, { user: { id: 'bot-1', handle: config.handle ?? 'Quon' } });
    if (route === '/api/workspaces')
      return reply(res, 200, { workspaces: [{ id: 'wsp_team', slug: 'team', name: 'Team' }] });
    if (route === '/api/realtime/events') {
      const after = url.searchParams.get('after_cursor');
      if (url.searchParams.get('include_tail') === 'true')
        return reply(res, 200, { events: [], ...(events.length ? { tail_cursor: events.at(-1).cursor } : {}) });
      if (config.stuck && after) return reply(res, 200, { events: [{ cursor: after, type: 'noop' }] });
      const from = after ? events.findIndex((e) => e.cursor === after) + 1 : 0;
      return reply(res, 200, { events: events.slice(from, from + 100) });
    }
    const message = route.match(/^\/api\/messages\/([^/]+)$/);
    if (message) {
      const m = messages[decodeURIComponent(message[1])];
      return m ? reply(res, 200, { message: m }) : reply(res, 404, { error: 'gone' });
    }
    if (req.method === 'POST' && /^\/api\/(dms|channels)\/[^/]+\/messages$|^\/api\/messages\/[^/]+\/thread\/replies$/.test(route)) {
      if ((config.failPosts || 0) > 0) { config.failPosts--; return reply(res, 500, { error: { message: 'down' } }); }
      if (config.conflict || (body.nonce && nonces.has(body.nonce))) return reply(res, 409, { error: 'duplicate nonce' });
      if (body.nonce) nonces.add(body.nonce);
      record.posts.push({ path: route, body });
      return reply(res, 200, { message: { id: `r${record.posts.length}` } });
    }
    reply(res, 404, { error: 'no route' });
  });
});

const wss = new WebSocketServer({ noServer: true, autoPong: !config.noPong });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://cc');
  const bearer = (req.headers['authorization'] || '').replace(/^Bearer /, '');
  record.sockets.push({ path: req.url, auth: req.headers['authorization'] || null });
  if (!tokens.has(bearer) || config.refuseSocket) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.add(ws);
    ws.on('ping', () => { record.pings = (record.pings || 0) + 1; });
    const pinging = config.pingEvery ? setInterval(() => ws.ping(), config.pingEvery) : null;
    ws.on('close', () => { sockets.delete(ws); if (pinging) clearInterval(pinging); });
  });
});

server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
