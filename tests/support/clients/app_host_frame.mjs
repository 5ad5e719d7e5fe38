// The chat page of the running quonvelli hosting a real MCP App frame in headless Chromium.
// Chromium plays the web engine: the page loads under the engine's translated address of the
// program's "app" scheme ("http://app.localhost/..."), which this driver delivers to
// /scheme/app/ of the program's IPC with the scheme token; a frame
// ("http://quonmcpapp.{partition}.localhost/{id}") is fetched from the program's frame listener
// at its own host with the IPC's port and no token at all. The page's commands go to the
// program through scripts/call as the workspace.
//   node app_host_frame.mjs <port> <scheme token> <scripts/call path> <card JSON> [chromium path]
// Prints what the page, the frame and the scheme answers showed as JSON.
import { execFile } from "node:child_process";
import { request } from "node:http";
import { chromium } from "playwright-core";

const [port, token, call, cardText, executablePath = "/usr/bin/chromium"] = process.argv.slice(2);
const out = { loaded: [], frames: [] };

// One scheme request as the engine hands it to the program; a frame goes to its own host.
const scheme = (name, url) => new Promise((resolve, reject) => {
  const u = new URL(url);
  const frame = name === "quonmcpapp";
  const req = request({ host: "127.0.0.1", port: Number(port),
                        path: frame ? `${u.pathname}${u.search}` : `/scheme/${name}${u.pathname}${u.search}`,
                        headers: frame ? { host: `${u.hostname}:${port}` }
                                       : { host: u.host, authorization: `Bearer ${token}` } }, (res) => {
    const chunks = [];
    res.on("data", (c) => chunks.push(c));
    res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
  });
  req.on("error", reject);
  req.end();
});
const deliver = (name, record) => async (route) => {
  const url = route.request().url();
  const answer = await scheme(name, url);
  record?.({ url, status: answer.status, headers: answer.headers });
  const headers = {};
  for (const key of ["content-type", "content-security-policy", "cache-control", "referrer-policy"])
    if (answer.headers[key]) headers[key] = answer.headers[key];
  await route.fulfill({ status: answer.status, headers, body: answer.body });
};
const invoke = (command, args) => new Promise((resolve) => {
  execFile(call, ["--window", "workspace", command, JSON.stringify(args)], { encoding: "utf8", timeout: 30_000 },
           (error, stdout, stderr) => resolve(error ? { error: stderr.trim() || String(error.message) } : { ok: JSON.parse(stdout) }));
});

const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
try {
  const context = await browser.newContext();
  await context.route("http://app.localhost/**", deliver("app", ({ url, status }) => {
    const path = new URL(url).pathname;
    if (path !== "/favicon.ico") out.loaded.push([path, status]);
  }));
  await context.route(/^http:\/\/quonmcpapp\.[^/]*\.localhost\//, deliver("quonmcpapp", (r) => out.frames.push(r)));
  const page = await context.newPage();
  page.on("pageerror", (e) => { out.pageErrors = [...(out.pageErrors ?? []), String(e)]; });
  await page.exposeFunction("quonvelliInvoke", invoke);
  await page.goto("http://app.localhost/workspace.html");
  out.window = await page.evaluate(() => document.body.dataset.window);
  // The chat view draws the message's card with the host the page loaded.
  await page.evaluate(async (card) => {
    const apps = await import("/mcp_app_host.js");
    const invoke = async (command, args) => {
      const answer = await window.quonvelliInvoke(command, args);
      if ("error" in answer) throw new Error(answer.error);
      return answer.ok;
    };
    const chat = document.createElement("div");
    chat.style.width = "560px";
    document.body.append(chat);
    window.host = apps.createMcpAppHost({ invoke });
    window.host.renderCards(chat, [card]);
  }, JSON.parse(cardText));
  const frame = await (async () => {
    for (let tries = 0; tries < 1000; tries++) {
      const f = page.frames().find((f) => f.url().startsWith("http://quonmcpapp."));
      if (f && (await f.evaluate(() => window.done === true).catch(() => false))) return f;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error("the interface never finished");
  })();
  await frame.waitForFunction(() => window.violations.length > 0, null, { timeout: 3000 }).catch(() => {});
  out.frameUrl = frame.url();
  out.iface = await frame.evaluate(() => ({ initialize: window.initializeAnswer, received: window.received,
                                            violations: window.violations, text: document.querySelector("p").textContent }));
  out.frameElement = await page.evaluate(() => {
    const f = document.querySelector("iframe");
    return { sandbox: f.getAttribute("sandbox"), referrerpolicy: f.getAttribute("referrerpolicy"), allow: f.getAttribute("allow"), title: f.title };
  });
  // The core's size script and the interface report heights; the card takes the interface's.
  await page.waitForFunction(() => document.querySelector(".mcp-app-card").dataset.state === "ready", null, { timeout: 10_000 });
  out.card = await page.evaluate(() => ({ state: document.querySelector(".mcp-app-card").dataset.state,
                                          height: document.querySelector(".mcp-app-card").dataset.height }));
} catch (e) {
  out.error = String(e?.stack ?? e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
