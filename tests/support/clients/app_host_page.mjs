// The chat page's MCP App host alone in headless Chromium: a page imports web/mcp_app_host.js
// with a recording command caller and a fake clock, frames load a small interface that
// speaks JSON-RPC on cue, and every scenario reports what the interface and the core saw.
// The pure rules (card selection, headers, titles, frame addresses) run on the inputs given.
//   node app_host_page.mjs <web folder> <pure cases JSON file> <names> [chromium path]
// <names> is a comma-separated list of the scenarios to run ("pure" for the rules), empty for
// all. Prints {"pure":{...},"scenarios":{...}} as JSON.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [webDir, pureFile, names = "", executablePath = "/usr/bin/chromium"] = process.argv.slice(2);
const only = new Set(names.split(",").filter(Boolean));
const wanted = (name) => only.size === 0 || only.has(name);
const PAGE = "http://chat.localhost/";
const PARTITION = "0123456789abcdef01234567";

// The page: a chat column, the host under test, a clock the scenarios step and a command
// caller that records every call and leaves tool calls for the scenario to settle.
const harness = `<!doctype html><html><head><meta charset="utf-8">
<style>:root{--surface-1:#111418;--ink:#f1f1f1;--hairline:rgba(255,255,255,.1);--font:Inter, sans-serif}</style>
</head><body><div id="chat" style="width:640px"></div><script type="module">
import * as apps from "/mcp_app_host.js";
class FakeClock {
  constructor() { this.t = 0; this.seq = 0; this.timers = new Map(); }
  now() { return this.t; }
  setTimeout(fn, ms) { const id = ++this.seq; this.timers.set(id, { at: this.t + Math.max(0, ms), fn }); return id; }
  clearTimeout(id) { this.timers.delete(id); }
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await new Promise((r) => setTimeout(r, 0));
      let next = null;
      for (const [id, timer] of this.timers)
        if (timer.at <= end && (!next || timer.at < next[1].at)) next = [id, timer];
      if (!next) break;
      this.timers.delete(next[0]);
      this.t = next[1].at;
      next[1].fn();
    }
    this.t = end;
    await new Promise((r) => setTimeout(r, 0));
  }
}
window.apps = apps;
window.fresh = () => {
  window.host?.dispose();
  window.clock = new FakeClock();
  window.invoked = [];
  window.frameIds = [];
  window.frameAnswer = null;
  const invoke = (command, args) => new Promise((resolve, reject) => {
    invoked.push({ command, args, resolve, reject });
    if (command === "mcp_app_frame") {
      if (window.frameAnswer) return window.frameAnswer(resolve, reject);
      const id = "f" + (frameIds.length + 1);
      frameIds.push(id);
      resolve({ id, partition: "${PARTITION}" });
    }
    if (command === "open_url") resolve(null);
  });
  window.host = apps.createMcpAppHost({
    invoke, clock: window.clock,
    engineFrameAddress: (id) => "http://quonmcpapp.localhost/" + id,
    observeVisible: (element, callback) => callback(),
  });
};
window.calls = () => invoked.filter((c) => c.command === "mcp_app_call_tool");
window.settle = (i, ok, value) => { const c = calls()[i]; ok ? c.resolve(value) : c.reject(new Error(value)); };
window.cardState = () => [...document.querySelectorAll(".mcp-app-card")].map((el) => {
  const frame = el.querySelector("iframe");
  return { state: el.dataset.state, shown: Number(el.dataset.height),
           frame: frame ? Number.parseInt(frame.style.height, 10) : null,
           fold: el.querySelector(".mcp-app-fold").hidden ? null : el.querySelector(".mcp-app-fold").textContent,
           failure: el.querySelector(".mcp-app-failure").hidden ? null : el.querySelector(".mcp-app-failure-text").textContent };
});
window.ready = true;
</script></body></html>`;

// The interface: answers land in `answers` by request id, notifications in `received`.
const iface = `<!doctype html><html><head><meta charset="utf-8"></head><body><p>app</p><script>
window.answers = {}; window.received = []; window.resizes = 0;
let next = 1;
addEventListener("resize", () => { window.resizes += 1; });
addEventListener("message", (e) => {
  if (e.source !== parent) return;
  const m = e.data;
  if (m && !m.method && m.id !== undefined) window.answers[m.id] = m; else window.received.push(m);
});
window.start = (method, params) => { const id = next++; parent.postMessage({ jsonrpc: "2.0", id, method, params }, "*"); return id; };
window.notify = (method, params) => parent.postMessage({ jsonrpc: "2.0", method, params }, "*");
window.post = (message) => parent.postMessage(message, "*");
</script></body></html>`;

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const out = { pure: {}, scenarios: {} };

const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
try {
  const context = await browser.newContext();
  await context.route("http://chat.localhost/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/") return route.fulfill({ contentType: "text/html", body: harness });
    if (path === "/mcp_app_host.js")
      return route.fulfill({ contentType: "text/javascript", body: readFileSync(join(webDir, "mcp_app_host.js"), "utf8") });
    return route.fulfill({ status: 404, body: "" });
  });
  await context.route("http://elsewhere.localhost/**", (route) => route.fulfill({ contentType: "text/html", body: iface }));
  await context.route(`http://quonmcpapp.${PARTITION}.localhost/**`, (route) =>
    route.fulfill({ contentType: "text/html", body: iface }));
  const page = await context.newPage();
  page.on("pageerror", (e) => { out.pageErrors = [...(out.pageErrors ?? []), String(e)]; });
  await page.goto(PAGE);
  await page.waitForFunction(() => window.ready === true);

  // ---- the pure rules ----
  const pure = JSON.parse(readFileSync(pureFile, "utf8"));
  if (wanted("pure")) out.pure = await page.evaluate((pure) => ({
    selection: pure.selection.map((cards) => apps.cardsToShow(cards).map((c) => c.id)),
    headers: pure.headers.map((card) => apps.cardHeader(card)),
    titles: pure.titles.map((name) => apps.toolTitle(name)),
    addresses: pure.addresses.map(([engine, partition]) => apps.frameAddress(engine, partition)),
    memory: (() => {
      const m = new apps.HeightMemory();
      for (let i = 0; i < 200; i++) m.set("c" + i, 100 + i);
      m.set("c0", 999);  // a later height does not renew the oldest
      m.set("c200", 300);
      return { size: m.size, c0: m.get("c0") ?? null, c1: m.get("c1") ?? null, c200: m.get("c200") };
    })(),
  }), pure);

  // ---- scenarios ----
  const card = (over = {}) => ({ id: "card-" + Math.random().toString(16).slice(2), companionId: "quon",
    connector: "mcp:clock", serverName: "Clock \u00b7 work", toolName: "show_time", resourceUri: "ui://clock/app",
    documentSha256: "d".repeat(64), csp: { connectDomains: [] }, toolInput: { zone: "UTC" },
    toolResult: { content: [{ type: "text", text: "12:00" }] }, ...over });
  const show = (cards) => page.evaluate((cards) => { fresh(); host.renderCards(document.getElementById("chat"), cards); }, cards);
  const frame = async (index = 0) => {
    for (let tries = 0; tries < 500; tries++) {
      const id = await page.evaluate((i) => window.frameIds[i] ?? null, index);
      const f = id && page.frames().find((f) => f.url().endsWith("/" + id));
      if (f && (await f.evaluate(() => typeof window.start === "function").catch(() => false))) return f;
      await delay(10);
    }
    throw new Error("the frame did not load");
  };
  const start = (f, method, params) => f.evaluate(([m, p]) => window.start(m, p), [method, params]);
  const answer = (f, id) => f.waitForFunction((id) => window.answers[id], id, { timeout: 10_000 }).then((h) => h.jsonValue());
  const answered = (f, id) => f.evaluate((id) => id in window.answers, id);
  // Once a ping is answered, the host has seen everything the frame sent before it.
  const sync = async (f) => answer(f, await start(f, "ping"));
  const advance = (ms) => page.evaluate((ms) => clock.advance(ms), ms);
  const callCount = () => page.evaluate(() => calls().length);
  const settle = (i, ok = true, value = { content: [] }) => page.evaluate(([i, ok, v]) => settle(i, ok, v), [i, ok, value]);
  const error = (a) => a.error ?? a.result;
  const scenario = async (name, body) => {
    if (!wanted(name)) return;
    try { out.scenarios[name] = await body(); } catch (e) { out.scenarios[name] = { failed: String(e?.message ?? e) }; }
  };

  await scenario("frame", async () => {
    await show([card({ serverName: "Clock \u00b7 work", toolName: "showTime" })]);
    await frame();
    return page.evaluate(() => {
      const f = document.querySelector("iframe");
      const request = invoked.find((c) => c.command === "mcp_app_frame").args;
      return { sandbox: f.getAttribute("sandbox"), referrerpolicy: f.getAttribute("referrerpolicy"),
               allow: f.getAttribute("allow"), title: f.title, src: f.src, request, cards: cardState() };
    });
  });

  await scenario("initialize", async () => {
    await show([card()]);
    const f = await frame();
    const init = await answer(f, await start(f, "ui/initialize", { protocolVersion: "2026-01-26" }));
    const others = {};
    for (const method of ["ping", "ui/request-display-mode", "resources/list"])
      others[method] = await answer(f, await start(f, method, { mode: "fullscreen" }));
    return { init, others };
  });

  await scenario("tool_calls", async () => {
    await show([card()]);
    const f = await frame();
    const name128 = "t".repeat(128), name129 = "t".repeat(129);
    const refused = {};
    for (const [label, params] of [["129 characters", { name: name129 }], ["empty", { name: "" }], ["not a string", { name: 7 }], ["missing", {}]])
      refused[label] = error(await answer(f, await start(f, "tools/call", params)));
    const before = await callCount();
    const ok = await start(f, "tools/call", { name: name128 });
    await sync(f);
    const request = await page.evaluate(() => calls()[0]?.args ?? null);
    await settle(0, true, { content: [{ type: "text", text: "done" }], isError: false });
    const result = await answer(f, ok);
    const failing = await start(f, "tools/call", { name: "boom", arguments: { a: 1 } });
    await sync(f);
    const failingRequest = await page.evaluate(() => calls()[1].args);
    await settle(1, false, "x".repeat(600));
    const failure = error(await answer(f, failing));
    return { refused, before, request, result: result.result, failingRequest, failure: { code: failure.code, length: failure.message.length } };
  });

  await scenario("concurrency", async () => {
    await show([card()]);
    const f = await frame();
    const ids = [];
    for (let i = 0; i < 9; i++) ids.push(await start(f, "tools/call", { name: "slow" }));
    await sync(f);
    const started = await callCount();
    const ninth = error(await answer(f, ids[8]));
    const thirdWaiting = !(await answered(f, ids[2]));
    await settle(0);
    await advance(150);
    await sync(f);
    const afterOneEnds = await callCount();
    await advance(19_700);
    await sync(f);
    const stillWaiting = [];
    for (const id of ids.slice(3, 8)) stillWaiting.push(!(await answered(f, id)));
    await advance(400);
    await sync(f);
    const late = [];
    for (const id of ids.slice(3, 8)) late.push(error(await answer(f, id)).code);
    return { started, ninth, thirdWaiting, afterOneEnds, stillWaiting, late, total: await callCount() };
  });

  await scenario("left_while_waiting", async () => {
    await show([card()]);
    const f = await frame();
    for (let i = 0; i < 3; i++) await start(f, "tools/call", { name: "slow" });
    await sync(f);
    const started = await callCount();
    // The card leaves the page while its third call waits; room opens after.
    await page.evaluate(() => document.getElementById("chat").replaceChildren());
    await settle(0);
    await advance(1500);
    return { started, after: await callCount() };
  });

  await scenario("per_minute", async () => {
    await show([card()]);
    const f = await frame();
    for (let i = 0; i < 30; i++) {
      const id = await start(f, "tools/call", { name: "quick" });
      await sync(f);
      await settle(i);
      await answer(f, id);
    }
    await advance(45_000);
    const thirtyFirst = await start(f, "tools/call", { name: "quick" });
    await sync(f);
    const atOnce = await callCount();
    await advance(14_900);
    await sync(f);
    const before = await callCount();
    await advance(300);
    await sync(f);
    const after = await callCount();
    await settle(30);
    await answer(f, thirtyFirst);
    // Another card starts with room of its own.
    return { atOnce, before, after };
  });

  await scenario("per_minute_gives_up", async () => {
    await show([card()]);
    const f = await frame();
    for (let i = 0; i < 30; i++) {
      const id = await start(f, "tools/call", { name: "quick" });
      await sync(f);
      await settle(i);
      await answer(f, id);
    }
    await advance(10_000);
    const id = await start(f, "tools/call", { name: "quick" });
    await advance(19_900);
    await sync(f);
    const waiting = !(await answered(f, id));
    await advance(300);
    return { waiting, answer: error(await answer(f, id)), total: await callCount() };
  });

  await scenario("links", async () => {
    await show([card(), card({ connector: "mcp:other" })]);
    const a = await frame(0), b = await frame(1);
    const refused = {};
    const base = "https://acme.com/";
    for (const url of ["mailto:me@acme.com", "javascript:alert(1)", "ftp://acme.com/x", "//acme.com", base + "a".repeat(4097 - base.length)])
      refused[url.length > 30 ? "4097 characters" : url] = error(await answer(a, await start(a, "ui/open-link", { url })));
    const opened = [];
    for (const [f, url] of [[a, "https://acme.com/1"], [b, "HTTP://acme.com/2"], [a, base + "a".repeat(4096 - base.length)], [b, "http://acme.com/4"], [a, "https://acme.com/5"], [b, "https://acme.com/6"]])
      opened.push(await answer(f, await start(f, "ui/open-link", { url })));
    const urls = await page.evaluate(() => invoked.filter((c) => c.command === "open_url").map((c) => c.args.url.slice(0, 20)));
    await advance(60_000);
    const later = await answer(a, await start(a, "ui/open-link", { url: "https://acme.com/7" }));
    return { refused, opened: opened.map((o) => o.error ?? o.result), urls, later: later.error ?? later.result };
  });

  await scenario("initialized", async () => {
    await show([card()]);
    const f = await frame();
    await f.evaluate(() => { notify("ui/notifications/initialized", {}); notify("ui/notifications/initialized", {}); });
    await sync(f);
    await delay(50);
    const received = await f.evaluate(() => window.received);
    // Nudges while loading: the frame is one pixel taller for a rendering step.
    const before = await f.evaluate(() => window.resizes);
    await advance(150);
    await f.waitForFunction((n) => window.resizes >= n + 2, before, { timeout: 5000 }).catch(() => {});
    const nudged = (await f.evaluate(() => window.resizes)) - before;
    return { received, nudged, cards: await page.evaluate(() => cardState()) };
  });

  await scenario("no_card_no_defaults", async () => {
    await show([card({ toolInput: undefined, toolResult: undefined })]);
    const f = await frame();
    await f.evaluate(() => notify("ui/notifications/initialized"));
    await sync(f);
    await delay(50);
    return f.evaluate(() => window.received);
  });

  await scenario("heights", async () => {
    await show([card({ id: "tall" })]);
    const f = await frame();
    const seen = [];
    for (const height of [5000, 0, -3, "300", null, 20, 300.2, 600]) {
      await f.evaluate((h) => notify("ui/notifications/size-changed", { height: h }), height);
      await sync(f);
      seen.push({ height, ...(await page.evaluate(() => cardState()[0])) });
    }
    await page.evaluate(() => document.querySelector(".mcp-app-fold").click());
    const expanded = await page.evaluate(() => cardState()[0]);
    // The same card drawn again starts at its last height.
    await page.evaluate(() => { const card = { id: "tall", connector: "mcp:clock", documentSha256: "d", companionId: "quon" };
      document.getElementById("chat").replaceChildren(host.renderCard(card)); });
    const redrawn = await page.evaluate(() => cardState()[0]);
    return { seen, expanded, redrawn };
  });

  await scenario("core_height", async () => {
    await show([card()]);
    const f = await frame();
    await f.evaluate(() => notify("ui/notifications/size-changed", { height: 300, quonvelli: true }));
    await sync(f);
    const reported = await page.evaluate(() => cardState()[0]);
    await advance(1499);
    const early = await page.evaluate(() => cardState()[0]);
    await advance(1);
    const applied = await page.evaluate(() => cardState()[0]);
    return { reported, early, applied };
  });

  await scenario("core_height_after_initialize", async () => {
    await show([card()]);
    const f = await frame();
    await f.evaluate(() => notify("ui/notifications/size-changed", { height: 300, quonvelli: true }));
    await answer(f, await start(f, "ui/initialize", {}));
    await advance(1500);
    const at1500 = await page.evaluate(() => cardState()[0]);
    await advance(3500);
    const at5000 = await page.evaluate(() => cardState()[0]);
    return { at1500, at5000 };
  });

  await scenario("ready_without_report", async () => {
    await show([card()]);
    await frame();
    await advance(4999);
    const before = await page.evaluate(() => cardState()[0]);
    await advance(1);
    return { before, after: await page.evaluate(() => cardState()[0]) };
  });

  await scenario("sources", async () => {
    await show([card()]);
    const f = await frame();
    // The page itself, a frame the host did not make, and malformed messages from its own frame.
    await page.evaluate(() => {
      window.postMessage({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "x" } }, "*");
      const stray = document.createElement("iframe");
      stray.srcdoc = "<script>parent.postMessage({jsonrpc:'2.0',id:1,method:'tools/call',params:{name:'x'}},'*')<\/script>";
      document.body.append(stray);
    });
    await f.evaluate(() => {
      post({ jsonrpc: "1.0", id: 90, method: "tools/call", params: { name: "x" } });
      post([{ jsonrpc: "2.0", id: 91, method: "tools/call", params: { name: "x" } }]);
      post("{\"jsonrpc\":\"2.0\",\"id\":92,\"method\":\"ping\"}");
    });
    await sync(f);
    await delay(100);
    const strayCalls = await callCount();
    const unanswered = await f.evaluate(() => [90, 91, 92].filter((id) => id in window.answers));
    return { strayCalls, unanswered };
  });

  await scenario("navigated_away", async () => {
    await show([card()]);
    const f = await frame();
    await start(f, "tools/call", { name: "slow" });
    await sync(f);
    await f.evaluate(() => { location.href = "http://elsewhere.localhost/"; });
    let away = null;
    for (let tries = 0; tries < 500 && !away; tries++) {
      const candidate = page.frames().find((x) => x.url().startsWith("http://elsewhere.localhost/"));
      if (candidate && (await candidate.evaluate(() => typeof window.start === "function").catch(() => false))) away = candidate;
      else await delay(10);
    }
    if (!away) throw new Error("the frame did not navigate");
    await settle(0);
    const id = await start(away, "tools/call", { name: "steal" });
    await away.evaluate(() => window.notify("ui/notifications/initialized", {}));
    await delay(200);
    return { calls: await callCount(), answered: await answered(away, id),
             received: await away.evaluate(() => window.received.length + Object.keys(window.answers).length) };
  });

  await scenario("frame_failures", async () => {
    const results = {};
    for (const [label, how] of [["core sentence", "reject"], ["bad partition", "partition"], ["no sentence", "empty"]]) {
      await show([card()]);
      await page.evaluate((how) => {
        window.frameAnswer = (resolve, reject) => how === "reject" ? reject(new Error("Only a chat can show a connector's interface."))
          : how === "partition" ? resolve({ id: "f9", partition: "ABC" }) : reject(new Error(""));
      }, how);
      await page.evaluate(() => document.querySelector(".mcp-app-refresh").click());
      await page.waitForFunction(() => cardState()[0].state === "failed");
      results[label] = await page.evaluate(() => cardState()[0]);
    }
    // Try again asks for a new frame.
    await page.evaluate(() => { window.frameAnswer = null; document.querySelector(".mcp-app-retry").click(); });
    await frame(1);
    results.retried = await page.evaluate(() => ({ ...cardState()[0], frames: invoked.filter((c) => c.command === "mcp_app_frame").length }));
    return results;
  });

  await scenario("replaced_frame", async () => {
    await show([card()]);
    const f = await frame();
    const id = await start(f, "tools/call", { name: "slow" });
    await sync(f);
    await page.evaluate(() => document.querySelector(".mcp-app-refresh").click());
    const f2 = await frame(1);
    await settle(0);
    await delay(100);
    const leaked = await f2.evaluate(() => Object.keys(window.answers));
    const init = await answer(f2, await start(f2, "ui/initialize", {}));
    return { frames: await page.evaluate(() => frameIds), oldGone: f.isDetached(), leaked, fresh: !!init.result?.hostInfo };
  });
} catch (e) {
  out.error = String(e?.stack ?? e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
