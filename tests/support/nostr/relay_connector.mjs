// A scripted relay connector on loopback (ws): it checks each gateway's upgrade token itself
// (base64url "{gateway}:{expiry}:{hex HMAC-SHA256 of "{gateway}:{expiry}" under the gateway's
// secret}"), answers provisioning, sends descriptors, confirms outbound frames and records
// everything a gateway sends.
//
// Usage: node relay_connector.mjs CONFIG.json
//   CONFIG: {"secrets": {gateway: secret}, "identity": token, "descriptor": {...},
//            "sessions": ["accept" | "refuse" | "4401" | "expired" | "drop", ...]  (then "refuse"),
//            "provision": [{"status", "body"}, ...]  (then 404)}
// Prints "port {n}" once it listens. HTTP on the same port:
//   GET /                  200 (the settings check)
//   POST /relay/provision  the next scripted answer
//   POST /inbound          {"gateway", "text"}: the text as one WebSocket message to that gateway
//   POST /outbound-mode    {"mode": "success" | "fail:{error}" | "silent"}
//   GET /record            {"provisions", "upgrades", "frames"}; frames and provisions keep their raw text
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sessions = [...(config.sessions || [])];
const provisions = [...(config.provision || [])];
let outboundMode = 'success';
const record = { provisions: [], upgrades: [], frames: [] };
const live = new Map();  // gateway -> socket

function gatewayOf(authorization) {
  if (!authorization || !authorization.startsWith('Bearer ')) return null;
  const text = Buffer.from(authorization.slice(7), 'base64url').toString();
  const parts = text.split(':');
  if (parts.length < 3) return null;
  const sig = parts.pop();
  const expiry = parts.pop();
  const gateway = parts.join(':');
  const secret = (config.secrets || {})[gateway];
  if (!secret || Number(expiry) < Math.floor(Date.now() / 1000)) return null;
  const want = crypto.createHmac('sha256', secret).update(`${gateway}:${expiry}`).digest('hex');
  return want === sig ? gateway : null;
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const reply = (status, value) => {
      const text = typeof value === 'string' ? value : JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    if (req.method === 'GET' && req.url === '/') return reply(200, {});
    if (req.method === 'GET' && req.url === '/record') return reply(200, record);
    if (req.method === 'POST' && req.url === '/relay/provision') {
      record.provisions.push({ authorization: req.headers.authorization, body: JSON.parse(body), raw: body });
      const next = provisions.shift() || { status: 404, body: {} };
      return reply(next.status, next.body);
    }
    if (req.method === 'POST' && req.url === '/inbound') {
      const { gateway, text } = JSON.parse(body);
      const ws = live.get(gateway);
      if (ws) ws.send(text);
      return reply(ws ? 200 : 404, {});
    }
    if (req.method === 'POST' && req.url === '/outbound-mode') {
      outboundMode = JSON.parse(body).mode;
      return reply(200, {});
    }
    reply(404, {});
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const gateway = gatewayOf(req.headers.authorization);
  const plan = sessions.shift() || 'refuse';
  record.upgrades.push({ gateway, plan, path: req.url });
  if (!gateway || plan === 'refuse') {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    live.set(gateway, ws);
    ws.on('close', () => { if (live.get(gateway) === ws) live.delete(gateway); });
    ws.on('message', (data) => {
      const text = data.toString();
      let frame;
      try { frame = JSON.parse(text); } catch { return; }
      record.frames.push({ gateway, frame, raw: text });
      if (frame.type === 'hello') {
        ws.send(JSON.stringify({ type: 'descriptor', descriptor: config.descriptor || {} }));
        if (plan === '4401') ws.close(4401, '');
        if (plan === 'expired') ws.close(4401, 'expired');
        if (plan === 'drop') ws.close(1000, 'bye');
      }
      if (frame.type === 'outbound') {
        if (outboundMode === 'silent') return;
        const result = outboundMode === 'success' ? { success: true }
                                                  : { success: false, error: outboundMode.slice(5) };
        ws.send(JSON.stringify({ type: 'outbound_result', requestId: frame.requestId, result }));
      }
    });
  });
});

server.listen(0, '127.0.0.1', () => { console.log(`port ${server.address().port}`); });
