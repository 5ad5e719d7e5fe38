// An oidc-provider authorization server over HTTPS for the token tests.
//   node oidc_token_server.mjs CERT_PEM_FILE KEY_PEM_FILE HOST
// Prints "QV_LISTENING {port}" on standard output once it listens on 127.0.0.1 (port 0).
// Clients: "cc-basic" and "cc-body" (client credentials, secret "cc-secret", Basic or form),
// "app" (authorization code and refresh, no secret). Refresh tokens rotate.
// Test-only routes: GET /test/refresh mints a refresh token for "app"; GET /test/requests
// answers the token requests seen so far (their form fields and Authorization header).
// A token URL may carry ?shape=...: "no-expiry" drops expires_in, "long" sets it to
// 100000000, "huge" pads the answer past 524,288 bytes, "edge" pads it to exactly that size.
import fs from "node:fs";
import https from "node:https";
import Provider from "oidc-provider";

const [certFile, keyFile, host] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const requests = [];

server.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  const issuer = `https://${host}:${port}`;
  const provider = new Provider(issuer, {
    clients: [
      { client_id: "cc-basic", client_secret: "cc-secret", grant_types: ["client_credentials"], response_types: [],
        redirect_uris: [], token_endpoint_auth_method: "client_secret_basic", scope: "tasks.read tasks.write" },
      { client_id: "cc-body", client_secret: "cc-secret", grant_types: ["client_credentials"], response_types: [],
        redirect_uris: [], token_endpoint_auth_method: "client_secret_post", scope: "tasks.read" },
      { client_id: "app", grant_types: ["authorization_code", "refresh_token"], response_types: ["code"],
        redirect_uris: ["http://127.0.0.1/oauth/callback"], token_endpoint_auth_method: "none" },
    ],
    scopes: ["openid", "offline_access", "tasks.read", "tasks.write"],
    features: { clientCredentials: { enabled: true }, devInteractions: { enabled: false } },
    rotateRefreshToken: true,
    issueRefreshToken: async () => true,
    findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
    ttl: { AccessToken: 3600, ClientCredentials: 3600, RefreshToken: 86400, Grant: 86400 },
  });

  provider.use(async (ctx, next) => {
    if (ctx.path === "/test/refresh") {
      const client = await provider.Client.find("app");
      const grant = new provider.Grant({ accountId: "person", clientId: "app" });
      grant.addOIDCScope("openid offline_access");
      const grantId = await grant.save();
      const refresh = new provider.RefreshToken({
        client, accountId: "person", grantId, gty: "authorization_code", scope: "openid offline_access",
        rotations: 0, iat: Math.floor(Date.now() / 1000),
      });
      ctx.body = { refresh_token: await refresh.save() };
      return;
    }
    if (ctx.path === "/test/requests") {
      ctx.body = requests;
      return;
    }
    const shape = ctx.query.shape;
    if (ctx.path === "/token") {
      let body = "";
      for await (const chunk of ctx.req) body += chunk;
      const form = Object.fromEntries(new URLSearchParams(body));
      requests.push({ form, authorization: ctx.get("authorization") });
      // The provider takes an already read form from req.body.
      ctx.req.body = form;
    }
    await next();
    if (ctx.path !== "/token" || ctx.status !== 200 || typeof ctx.body !== "object") return;
    const answer = { ...ctx.body };
    if (shape === "no-expiry") delete answer.expires_in;
    if (shape === "long") answer.expires_in = 100000000;
    if (shape === "huge" || shape === "edge") {
      answer.padding = "";
      const size = Buffer.byteLength(JSON.stringify(answer));
      answer.padding = "x".repeat(524288 - size + (shape === "huge" ? 1 : 0));
    }
    ctx.body = JSON.stringify(answer);
    ctx.type = "application/json";
  });

  server.on("request", provider.callback());
  process.stdout.write(`QV_LISTENING ${port}\n`);
});
