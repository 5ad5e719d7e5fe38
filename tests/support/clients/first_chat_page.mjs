// A newcomer's first chat on the web chat page in headless Chromium: a new visitor says
// hello, reads the pairing code the page shows, approves it with scripts/call as the README
// says, says hello again and waits for Quon's answer. Prints what the page showed as JSON.
//   node first_chat_page.mjs <page url> <scripts/call path> [chromium path]
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";

const [url, call, executablePath = "/usr/bin/chromium"] = process.argv.slice(2);
const out = {};
const theirs = (page) => page.$$eval(".msg.them", (els) => els.map((e) => e.textContent));
// Waits for the n-th answer (or a note) on the page.
const answered = (page, n) =>
  page.waitForFunction((n) => document.querySelectorAll(".msg.them").length >= n || document.querySelector(".note"),
                       n, { timeout: 25_000 });
const say = async (page, text) => {
  await page.fill("#text", text);
  await page.click("#send");
};
const run = (...args) => execFileSync(call, args, { encoding: "utf8", timeout: 30_000 });

const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
try {
  const page = await browser.newPage();
  await page.goto(url);
  out.title = await page.title();
  await say(page, "Hello Quon");
  await answered(page, 1);
  out.pairing = (await theirs(page))[0] ?? null;
  const code = /approve code (\S+)\. /.exec(out.pairing ?? "")?.[1];
  if (!code) throw new Error(`no pairing code on the page: ${JSON.stringify(out.pairing)}`);
  out.code = code;
  out.waiting = JSON.parse(run("channel_pairings"));
  out.decided = JSON.parse(run("channel_pairing_decide", JSON.stringify({ code, approve: true })));
  await say(page, "Hello Quon");
  await answered(page, 2);
  out.mine = await page.$$eval(".msg.me", (els) => els.map((e) => e.textContent));
  out.theirs = await theirs(page);
  out.notes = await page.$$eval(".note", (els) => els.map((e) => e.textContent));
} catch (e) {
  out.error = String(e?.message ?? e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
