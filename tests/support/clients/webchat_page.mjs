// Headless Chromium on the web chat page: the visitor sends a message with the page's own
// form and waits for the answer to appear; prints the page title and both sides as JSON.
//   node webchat_page.mjs <page url> <visitor id> [chromium path]
import { chromium } from "playwright-core";

const [url, visitor, executablePath = "/usr/bin/chromium"] = process.argv.slice(2);
const out = {};
const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
try {
  const page = await browser.newPage();
  // The page keeps its visitor id in local storage; this one is the allowed sender.
  await page.addInitScript((id) => localStorage.setItem("quonvelli-visitor", id), visitor);
  await page.goto(url);
  out.title = await page.title();
  await page.fill("#text", "Hello from the browser");
  await page.click("#send");
  await page.waitForSelector(".msg.them, .note", { timeout: 30_000 });
  out.mine = await page.$$eval(".msg.me", (els) => els.map((e) => e.textContent));
  out.theirs = await page.$$eval(".msg.them", (els) => els.map((e) => e.textContent));
  out.notes = await page.$$eval(".note", (els) => els.map((e) => e.textContent));
} catch (e) {
  out.error = String(e?.message ?? e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
