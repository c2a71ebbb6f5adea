// Drives the peer page in a Chromium the test started itself (so the test
// keeps its flags): attaches over CDP, opens the page and waits for its
// done flag. Prints one JSON line: {"event": "page-done" | "page-timeout",
// "pn": window.__pn, "console": [...]}.
// Usage: node driver.mjs <cdp-url> <page-url> <seconds>  (PAGE_DIR: the
// folder whose node_modules holds playwright-core)
import { createRequire } from "node:module";
import { join } from "node:path";

const [cdp, url, seconds] = process.argv.slice(2);
const { chromium } = createRequire(join(process.env.PAGE_DIR, "package.json"))("playwright-core");
const deadline = Date.now() + Number(seconds) * 1000;
const console_ = [];

// Chromium opens its debugging port a while after it starts.
async function attach() {
  for (;;) {
    try {
      return await chromium.connectOverCDP(cdp, { timeout: 30000 });
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

const browser = await attach();
let event = "page-timeout";
let pn = null;
try {
  const context = browser.contexts()[0] ?? (await browser.newContext());
  const page = await context.newPage();
  page.on("console", (m) => console_.push(m.text()));
  page.on("pageerror", (e) => console_.push("pageerror: " + e));
  await page.goto(url, { timeout: Math.max(1000, deadline - Date.now()) });
  try {
    await page.waitForFunction(() => window.__pn && window.__pn.done, null, {
      timeout: Math.max(1000, deadline - Date.now()),
      polling: 250,
    });
    event = "page-done";
  } catch {
    // The page's own record says where it stood.
  }
  pn = await page.evaluate(() => window.__pn);
  // A browser that serves several sessions keeps no page of an earlier one.
  await page.close().catch(() => {});
} finally {
  process.stdout.write(JSON.stringify({ event, pn, console: console_ }) + "\n");
  await browser.close().catch(() => {});
}
process.exit(event === "page-done" ? 0 : 1);
