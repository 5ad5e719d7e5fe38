// Headless Chromium on the loopback sign-in's result page: opens each address in a fresh
// context with its browser language and prints, per address, the visible heading and
// paragraph, the document's lang, the address bar after the page's script ran, and any
// Content-Security-Policy complaints, as JSON.
//   node oauth_result_page.mjs <locale> <url> [<locale> <url> ...]
import { chromium } from "playwright-core";

const pairs = process.argv.slice(2);
const out = { pages: [] };
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  for (let i = 0; i + 1 < pairs.length; i += 2) {
    const context = await browser.newContext({ locale: pairs[i] });
    const page = await context.newPage();
    const complaints = [];
    page.on("console", (m) => { if (/Content Security Policy|Refused/.test(m.text())) complaints.push(m.text()); });
    const response = await page.goto(pairs[i + 1]);
    out.pages.push({
      status: response.status(),
      heading: await page.$$eval("h1", (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.innerText)),
      paragraph: await page.$$eval("p", (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.innerText)),
      lang: await page.evaluate(() => document.documentElement.lang),
      address: page.url(),
      complaints,
    });
    await context.close();
  }
} catch (e) {
  out.error = String(e?.message ?? e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
