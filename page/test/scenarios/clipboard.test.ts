// The Clipboard tab, a clip's screen and the always-sync consent in headless Chromium.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, NARROW, open, shot, waitForCall, WIDE, type Answer } from "./harness";

const ok = (value: unknown = null): Answer => ({ ok: true, value });
const emit = (page: Page, name: string, payload: unknown) =>
  page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);

const other = "c".repeat(64);
const ROWS = [
  { key: "k1", kind: "text", preview: "npm run build", bytes: 13, file_count: 0, ts_ms: Date.now() - 120_000, origin_device: other, origin_local: false, pinned: false },
  { key: "k2", kind: "text", preview: "hello (world)", bytes: 13, file_count: 0, ts_ms: Date.now() - 60_000, origin_device: "a".repeat(64), origin_local: true, pinned: true },
  { key: "k3", kind: "files", preview: "report.pdf", bytes: 2048, file_count: 2, ts_ms: Date.now() - 30_000, origin_device: other, origin_local: false, pinned: false },
];

function withClips(rows: unknown[], enabled = true): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: true });
  answers.clipboard_history = ok(rows);
  answers.clipboard_is_enabled = ok(enabled);
  answers.clipboard_files_auto_sync = ok(false);
  return answers;
}

test("the Clipboard tab lists the shared clips, code monospaced, and a clip's screen copies its whole text", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = withClips(ROWS);
    answers.clipboard_history_text = ok("npm run build && npm test");
    answers.clipboard_copy_text = ok();
    answers.clipboard_save_pick = ok("/home/user/Documents/projects/pellun/received/clipboard-items");
    const page = await open({ answers }, viewport);
    await page.waitForSelector(".tab[data-tab=\"/(tabs)/clipboard\"]");
    await page.click('.tab[data-tab="/(tabs)/clipboard"]');
    await page.waitForSelector('[data-screen="clipboard"] [data-clip="k3"]');
    assert.equal(await page.locator('[data-clip="k1"] .clip-content').getAttribute("data-mono"), "1");
    assert.equal(await page.locator('[data-clip="k2"] .clip-content').getAttribute("data-mono"), "0");
    assert.match(await page.locator('[data-clip="k2"] .caption').innerText(), /^FROM THIS DEVICE · /);
    assert.match(await page.locator('[data-clip="k1"] .caption').innerText(), /^FROM CCCCCCCC… · 2M AGO$/);
    assert.equal(await page.locator('[data-screen="clipboard"] .end').innerText(), "END OF HISTORY");
    // Save… answers the folder it saved into, shortened in the middle.
    await page.click('[data-clip-action="k3"]');
    await page.waitForSelector('[data-clip-action="k3"] >> text=/^Saved to /');
    const saved = await page.locator('[data-clip-action="k3"]').innerText();
    assert.equal(saved.length, "Saved to ".length + 44);
    await shot(page, `clipboard-${width}`);

    await page.click('[data-clip="k1"] .clip-content');
    await page.waitForSelector('[data-screen="clip-detail"]');
    await page.waitForSelector("text=npm run build && npm test");
    for (const text of ["DETAILS", "RECEIVED", "TYPE", "CHANNEL", "LAN", "Send to a device"]) await page.waitForSelector(`[data-screen="clip-detail"] >> text=${text}`);
    await page.click('[data-screen="clip-detail"] [data-clip-action="k1"]');
    await page.waitForSelector('[data-screen="clip-detail"] >> text=Copied');
    assert.deepEqual(await callArgs(page, "clipboard_copy_text"), [{ text: "npm run build && npm test" }]);
    await page.click("[data-send-to-device]");
    await page.waitForSelector("text=No other device of yours is reachable right now.");
    await shot(page, `clip-detail-${width}`);
    await page.close();
  }
});

test("the status line: a second clip's failure keeps the first on screen, and it clears after 8 s", async () => {
  const page = await open({ answers: withClips(ROWS) }, NARROW);
  await page.waitForSelector(".tab[data-tab=\"/(tabs)/clipboard\"]");
  await page.click('.tab[data-tab="/(tabs)/clipboard"]');
  await page.waitForSelector('[data-screen="clipboard"]');
  await emit(page, "onClipboardFailed", { clipId: "one", error: "clip-expired" });
  await page.waitForSelector("[data-clip-status] >> text=That clipboard item is gone — copy it again");
  const posted = Date.now();
  await emit(page, "onClipboardFailed", { clipId: "two", error: "clip-timed-out" });
  await emit(page, "onClipboardPasteProgress", { itemId: "one", name: "a.bin", phase: "copying", bytes: 0, size: 0 });
  await page.waitForSelector("[data-clip-status] >> text=Pasting a.bin… 0%");
  await page.waitForSelector("[data-clip-status]", { state: "detached", timeout: 12000 });
  const cleared = Date.now() - posted;
  assert.ok(cleared >= 7500 && cleared < 11000, String(cleared));
  await page.close();
});

test("the consent prompt comes once in the page's life; sync off offers to turn it on", async () => {
  const answers = withClips([], false);
  answers.clipboard_set_enabled = ok();
  const page = await open({ answers }, WIDE);
  await page.waitForSelector(".tab[data-tab=\"/(tabs)/clipboard\"]");
  for (let i = 0; i < 3; i++) await emit(page, "onClipboardFileBlocked", null);
  await page.waitForSelector('[data-overlay="always-sync-consent"] >> text=Always sync copied files?');
  assert.equal(await page.locator('[data-overlay="always-sync-consent"]').count(), 1);
  await shot(page, "always-sync-consent-wide");
  await page.click("text=Not now");
  await page.waitForSelector('[data-overlay="always-sync-consent"]', { state: "detached" });
  await emit(page, "onClipboardFileBlocked", null);
  await page.click('.tab[data-tab="/(tabs)/clipboard"]');
  await page.waitForSelector("[data-clip-off] >> text=CLIPBOARD SYNC IS OFF");
  assert.equal(await page.locator('[data-overlay="always-sync-consent"]').count(), 0);
  await page.click("text=Turn on clipboard sync");
  await waitForCall(page, "clipboard_set_enabled");
  assert.deepEqual(await callArgs(page, "clipboard_set_enabled"), [{ enabled: true }]);
  await page.close();
});

test("Send clipboard: the text clips with where and when they were copied; the chosen ones go as one text, a blank line between", async () => {
  const peer = "d".repeat(64);
  const answers = withClips(ROWS);
  answers.list_unified_devices = ok([{ key: "lan:1", device_id: peer, display_name: "Kitchen laptop", device_type: "laptop", on_lan: true, paired: true }]);
  // The first clip reads whole; the second's read fails, so its preview goes.
  answers.clipboard_history_text = [ok("npm run build && npm test"), { ok: false, error: { code: "InvalidArgument", message: "no streamable clipboard clip k2" } }];
  answers.stage_text = ok("/tmp/staged/clip.txt");
  const meta = { kind: "text", fileId: "f".repeat(32), name: "clip.txt", size: 40, mimeType: "text/plain", merkleRoot: "0".repeat(64), blockHashes: [], blockSize: 4194304, sha256: "0".repeat(64) };
  answers.read_file_meta = ok(meta);
  answers.create_nearby_send_session = ok("s".repeat(32));
  answers.set_send_file_paths = ok();
  answers.start_transfer = { ok: true, value: null, hold: true };
  const page = await open({ answers }, WIDE);
  await page.waitForSelector('[data-list="devices"] [data-key="lan:1"]');
  await page.click('[data-list="devices"] [data-key="lan:1"]');
  await page.waitForSelector('[data-screen="compose"]');
  assert.equal(await page.locator('[data-screen="compose"] [data-unavailable]').count(), 0);
  await page.click('[data-screen="compose"] >> text=Clipboard');
  await page.waitForSelector('[data-screen="clipboard-send"] [data-clip="k1"]');
  // Files clips are not text to send.
  assert.equal(await page.locator('[data-screen="clipboard-send"] [data-clip="k3"]').count(), 0);
  assert.match(await page.locator('[data-screen="clipboard-send"] [data-clip="k1"] .caption').innerText(), /^FROM CCCCCCCC… · 2M AGO$/);
  assert.match(await page.locator('[data-screen="clipboard-send"] [data-clip="k2"] .caption').innerText(), /^FROM THIS DEVICE · /);
  assert.equal(await page.locator('[data-screen="clipboard-send"] [data-action="send"]').isDisabled(), true);
  await page.click('[data-screen="clipboard-send"] [data-clip="k2"] input');
  await page.click('[data-screen="clipboard-send"] [data-clip="k1"] input');
  assert.equal(await page.locator('[data-screen="clipboard-send"] [data-action="send"]').innerText(), "Send 2");
  await shot(page, "clipboard-send-wide");
  await page.click('[data-screen="clipboard-send"] [data-action="send"]');
  await page.waitForSelector('[data-screen="progress"]');
  assert.deepEqual(await callArgs(page, "stage_text"), [{ text: "npm run build && npm test\n\nhello (world)" }]);
  const sent = (await callArgs(page, "create_nearby_send_session"))[0] as { nearbyDeviceId: string; files: { kind: string }[] };
  assert.equal(sent.nearbyDeviceId, peer);
  assert.equal(sent.files[0].kind, "text");
  await page.close();
});
