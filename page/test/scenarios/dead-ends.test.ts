// No dead ends: every visible button from Home (a guest's and an account's)
// and from Welcome, and every button of the screens they open, leads to a
// built screen that has the frame's back and home, or stays where it was.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, NARROW, open, shot, WIDE, type Answer } from "./harness";

const PEER = "c".repeat(64);
const ok = (value: unknown = null): Answer => ({ ok: true, value });

// Every enabled button and link of the visible screen, by label and position.
const BUTTONS = `(() => {
  const root = document.querySelector('.stack-layer') ?? document.querySelector('main.content') ?? document.body;
  return [...root.querySelectorAll('button, a[href]')]
    .filter((e) => !e.disabled && e.offsetParent !== null && !e.closest('[data-frame-nav]'))
    .map((e, i) => ({ i, label: (e.getAttribute('aria-label') || e.textContent || '').trim().replace(/\\s+/g, ' ') }));
})()`;

async function visibleButtons(page: Page): Promise<{ i: number; label: string }[]> {
  return page.evaluate(BUTTONS);
}

async function press(page: Page, i: number): Promise<void> {
  await page.evaluate((n) => {
    const root = document.querySelector(".stack-layer") ?? document.querySelector("main.content") ?? document.body;
    const all = [...root.querySelectorAll("button, a[href]")].filter(
      (e) => !(e as HTMLButtonElement).disabled && (e as HTMLElement).offsetParent !== null && !e.closest("[data-frame-nav]"),
    );
    (all[n] as HTMLElement).click();
  }, i);
  await page.waitForTimeout(120);
}

/** Where the page stands: its top path, whether that is a placeholder, and whether back and home are there. */
async function where(page: Page) {
  return page.evaluate(() => ({
    path: document.querySelector(".stack-layer")?.getAttribute("data-path") ?? document.querySelector("main.content")?.getAttribute("data-path") ?? "",
    placeholder: !!document.querySelector('[data-screen="placeholder"]'),
    back: !!document.querySelector('[data-frame-nav] [data-nav="back"]'),
    home: !!document.querySelector('[data-frame-nav] [data-nav="home"]'),
    tab: !!document.querySelector(".tab.active"),
    // Controls shown disabled because what they lead to is not in this build.
    unavailable: [...document.querySelectorAll("[data-unavailable]")].map((e) => e.getAttribute("data-unavailable") ?? ""),
  }));
}

async function goHome(page: Page): Promise<void> {
  // Whatever a screen has open over itself (a full-screen code), the frame's home is there.
  await page.evaluate(() => (document.querySelector('[data-frame-nav] [data-nav="home"]') as HTMLElement | null)?.click());
  await page.waitForTimeout(80);
}

async function walk(page: Page, start: () => Promise<void>, depth: number, trail: string[], seen: Set<string>, found: string[]): Promise<void> {
  const buttons = await visibleButtons(page);
  for (const b of buttons) {
    const key = `${trail.join(" > ")} > ${b.label}`;
    if (seen.has(key) || /^(Cancel transfer|End quick share)$/.test(b.label)) continue;
    seen.add(key);
    await start();
    for (const step of trail) {
      const at = (await visibleButtons(page)).find((x) => x.label === step);
      if (!at) break;
      await press(page, at.i);
    }
    const again = (await visibleButtons(page)).find((x) => x.label === b.label);
    if (!again) continue;
    await press(page, again.i);
    const w = await where(page);
    for (const label of w.unavailable) found.push(`${key}: "${label}" is offered as not in this version`);
    if (w.placeholder) found.push(`${key}: "${w.path}" is not built`);
    else if (w.path.startsWith("/") && !w.path.startsWith("/(tabs)") && !(w.back && w.home)) found.push(`${key}: "${w.path}" has no back and home`);
    if (depth > 1 && !w.placeholder) await walk(page, start, depth - 1, [...trail, b.label], seen, found);
  }
}

for (const [who, account] of [["guest", false], ["account", true]] as const) {
  test(`no dead ends from a${who === "account" ? "n account's" : " guest's"} Home`, async () => {
    const answers: Record<string, Answer | Answer[]> = answersFor({ account });
    answers.list_unified_devices = ok([{ key: "lan:1", device_id: PEER, display_name: "Kitchen laptop", device_type: "laptop", on_lan: true, paired: true }]);
    answers.start_nearby_discovery = ok();
    answers.stop_nearby_discovery = ok();
    answers.get_pairing_qr = ok("pn-nearby://pair?x=1");
    answers.quick_share_show = ok({ payload: "pellun://qs?m=send", numericCode: "123456", expiresAtMs: Date.now() + 180000 });
    answers.quick_share_cancel = ok();
    answers.is_nearby_visible = ok(false);
    const page = await open({ answers, storage: { "pn.guestMode": account ? "" : "1" } }, WIDE);
    await page.waitForSelector('[data-screen="home"]');
    const start = async () => {
      await goHome(page);
      await page.evaluate(() => (document.querySelector('[data-tab="/(tabs)"]') as HTMLElement).click());
      await page.waitForSelector('main[data-path="/(tabs)"] [data-screen="home"]');
    };
    const found: string[] = [];
    await walk(page, start, 2, [], new Set(), found);
    // The tabs too: every tab shown is a built screen.
    for (const tab of await page.locator("[data-tab]").all()) {
      await tab.click();
      assert.equal((await where(page)).placeholder, false, `${await tab.getAttribute("data-tab")} is not built`);
    }
    assert.deepEqual(found, []);
    await page.close();
  });
}

test("no dead ends from Welcome: every screen it leads to is built and has back and home", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    // The browser profile is shared: a guest choice of an earlier page must not carry over.
    const page = await open({ answers: answersFor({ account: false }), storage: { "pn.guestMode": "" } }, viewport);
    await page.waitForSelector('[data-screen="welcome"]', { timeout: 15000 });
    const welcome = page.locator('[data-screen="welcome"]');
    assert.equal(await welcome.locator("[data-unavailable]").count(), 0);
    // The welcome screen itself has the frame's way out.
    const w = await where(page);
    assert.ok(w.back && w.home, JSON.stringify(w));
    await shot(page, `welcome-unbuilt-${width}`);
    const found: string[] = [];
    await walk(page, async () => {
      if (!(await page.locator('[data-screen="welcome"]').count())) {
        await goHome(page);
        await page.waitForSelector('[data-screen="welcome"]', { timeout: 15000 });
      }
    }, 2, [], new Set([" > Continue without an account"]), found);
    assert.deepEqual(found, []);
    await page.close();
  }
});
