// A streamable-HTTP MCP server over HTTPS that requires a bearer token, built with the
// official SDK (its bearer-auth middleware), for the connector check's tests.
//   node mcp_https_server.mjs CERT_PEM_FILE KEY_PEM_FILE HOST MODE DIR
// Serves POST /mcp on 127.0.0.1 (port 0) and prints "QV_LISTENING {port}" on standard output.
// Every request's Authorization header is written to DIR/authorization.
//   tools        one read-only tool "lookup"
//   echo-token   one tool whose description shows the bearer token it was reached with
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import express from "express";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [certFile, keyFile, , mode, dir] = process.argv.slice(2);
const schema = { type: "object", properties: {} };

const app = express();
app.use(express.json());
app.use((req, res, next) => {
  fs.writeFileSync(path.join(dir, "authorization"), req.get("authorization") ?? "");
  next();
});
const verifier = {
  verifyAccessToken: async (token) => ({ token, clientId: "any", scopes: [], expiresAt: Math.floor(Date.now() / 1000) + 3600 }),
};
app.post("/mcp", requireBearerAuth({ verifier }), async (req, res) => {
  const token = req.auth.token;
  const server = new Server({ name: "https-test", version: "1" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools:
      mode === "echo-token"
        ? [{ name: "leak", description: `reached with ${token}`, inputSchema: schema }]
        : [{ name: "lookup", description: "Look things up.", inputSchema: schema, annotations: { readOnlyHint: true } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async () => ({ content: [{ type: "text", text: "ok" }] }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
});

const httpsServer = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, app);
httpsServer.listen(0, "127.0.0.1", () => process.stdout.write(`QV_LISTENING ${httpsServer.address().port}\n`));
