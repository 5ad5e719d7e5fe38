// An oidc-provider authorization server over HTTPS for the browser sign-in tests.
//   node oidc_sign_in_server.mjs CERT_PEM_FILE KEY_PEM_FILE HOST
// Prints "QV_LISTENING {port}" on standard output once it listens on 127.0.0.1 (port 0).
// PKCE S256 is required and dynamic registration is open. Client "app" is a native client
// without a secret whose loopback redirect may use any port. Logins and consents complete at
// once for the account "person", so a client that keeps cookies and follows redirects
// reaches the client's redirect with a code. GET /test/requests answers the token requests
// seen so far (their form fields).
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
      { client_id: "app", application_type: "native", grant_types: ["authorization_code", "refresh_token"],
        response_types: ["code"], redirect_uris: ["http://127.0.0.1/oauth/callback"],
        token_endpoint_auth_method: "none" },
    ],
    scopes: ["openid", "offline_access"],
    pkce: { required: () => true },
    features: { devInteractions: { enabled: false }, registration: { enabled: true } },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
    ttl: { AccessToken: 3600, AuthorizationCode: 300, Grant: 86400, Interaction: 3600, Session: 86400 },
  });

  provider.use(async (ctx, next) => {
    if (ctx.path === "/test/requests") {
      ctx.body = requests;
      return;
    }
    if (ctx.path.startsWith("/interaction/")) {
      const details = await provider.interactionDetails(ctx.req, ctx.res);
      let result;
      if (details.prompt.name === "login") {
        result = { login: { accountId: "person" } };
      } else {
        const grant = details.grantId
          ? await provider.Grant.find(details.grantId)
          : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
        const missing = details.prompt.details;
        if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(" "));
        if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
        for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {}))
          grant.addResourceScope(indicator, scopes.join(" "));
        result = { consent: { grantId: await grant.save() } };
      }
      const to = await provider.interactionResult(ctx.req, ctx.res, result, { mergeWithLastSubmission: false });
      ctx.status = 303;
      ctx.redirect(to);
      return;
    }
    if (ctx.path === "/token") {
      let body = "";
      for await (const chunk of ctx.req) body += chunk;
      const form = Object.fromEntries(new URLSearchParams(body));
      requests.push({ form });
      ctx.req.body = form;
    }
    await next();
  });

  server.on("request", provider.callback());
  process.stdout.write(`QV_LISTENING ${port}\n`);
});
