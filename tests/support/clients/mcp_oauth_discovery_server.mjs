// A streamable-HTTP MCP server over HTTPS behind the SDK's bearer-auth middleware, with the
// SDK's OAuth metadata router, for OAuth discovery.
//   node mcp_oauth_discovery_server.mjs CERT_PEM_FILE KEY_PEM_FILE HOST MODE
// Serves POST /mcp on 127.0.0.1 (port 0) and prints "QV_LISTENING {port}" on standard output.
// The protected-resource metadata names https://HOST:PORT/mcp and this server itself as its
// authorization server; the authorization server metadata is served here too.
//   challenge   an unauthenticated request gets 401 with a Bearer challenge that carries
//               resource_metadata and scope "tasks.read tasks.write"
//   plain       the same 401 without resource_metadata or scope
import fs from "node:fs";
import https from "node:https";
import express from "express";
import { mcpAuthMetadataRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";

const [certFile, keyFile, host, mode] = process.argv.slice(2);
const app = express();
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, app);

server.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  const origin = `https://${host}:${port}`;
  const oauthMetadata = {
    issuer: `${origin}/`,
    authorization_endpoint: `${origin}/authorize`,
    token_endpoint: `${origin}/token`,
    registration_endpoint: `${origin}/register`,
    response_types_supported: ["code"],
    code_challenge_methods_supported: ["S256"],
    token_endpoint_auth_methods_supported: ["client_secret_post", "client_secret_basic"],
  };
  app.use(mcpAuthMetadataRouter({
    oauthMetadata,
    resourceServerUrl: new URL(`${origin}/mcp`),
    scopesSupported: ["mcp.read"],
    resourceName: "Discovery test server",
  }));
  const verifier = { verifyAccessToken: async () => { throw new Error("no tokens here"); } };
  const challenge = mode === "challenge"
    ? { requiredScopes: ["tasks.read", "tasks.write"], resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/mcp` }
    : {};
  app.post("/mcp", requireBearerAuth({ verifier, ...challenge }), (req, res) => res.status(500).end());
  app.get("/mcp", requireBearerAuth({ verifier, ...challenge }), (req, res) => res.status(500).end());
  process.stdout.write(`QV_LISTENING ${port}\n`);
});
