// Quick share and share links in headless Chromium.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, NARROW, open, shot, waitForCall, WIDE, type Answer } from "./harness";

const ok = (value: unknown = null): Answer => ({ ok: true, value });
const emit = (page: Page, name: string, payload: unknown) =>
  page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);

function guest(): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: false });
  answers.list_devices = ok([]);
  return answers;
}

test("the quick-share window shows a code with its QR and digits, and it expires without an event", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = guest();
    const payload = "pn-qs://v1?c=123456&k=abcdef";
    // Expires 3 s after the page asks: long enough to look at, short enough to watch it go.
    const page = await open({ answers, storage: { "pn.guestMode": "1" } }, viewport);
    await page.waitForSelector('[data-screen="home"]');
    await page.evaluate((p) => {
      (window as any).__fake.answers.quick_share_show = { ok: true, value: { payload: p, numericCode: "123456", expiresAtMs: Date.now() + 3000 } };
    }, payload);
    await page.click(".reach-centre");
    await page.click('[data-screen="compose"] >> text=Quick Share');
    await page.waitForSelector('[data-screen="quick-share"][data-code-state="live"]');
    assert.equal(await page.locator("[data-digits]").innerText(), "123456");
    assert.equal(await page.locator("svg[data-qr]").getAttribute("data-qr"), payload);
    assert.equal(await page.locator("svg[data-qr]").getAttribute("width"), "200");
    assert.match(await page.locator("[data-expiry]").innerText(), /^EXPIRES IN 1 MIN$/);
    await shot(page, `quick-share-${width}`);
    await page.waitForSelector('[data-screen="quick-share"][data-code-state="expired"]', { timeout: 6000 });
    assert.equal(await page.locator("[data-code-text]").innerText(), "This code has expired. Nobody can use it any more.");
    // A fresh code from the native side replaces it.
    await emit(page, "onQuickShareArmed", { payload: "pn-qs://v1?c=654321", numericCode: "654321", expiresAtMs: Date.now() + 600000 });
    await page.waitForSelector('[data-screen="quick-share"][data-code-state="live"]');
    assert.equal(await page.locator("[data-digits]").innerText(), "654321");
    await page.close();
  }
});

test("entering their code: five digits keep the button off; the six-word check confirms after its wait", async () => {
  const answers = guest();
  answers.quick_share_show = { ok: false, error: { code: "Internal", message: "quick share is not built in this program yet" } };
  answers.quick_share_begin_from_code = ok("peer-7");
  answers.quick_share_confirm_sas = ok();
  answers.quick_share_cancel = ok();
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector('[data-screen="home"]');
  await page.click(".reach-centre");
  await page.click('[data-screen="compose"] >> text=Quick Share');
  // Not built: an empty code view, no error.
  await page.waitForSelector("text=NO CODE YET");
  assert.equal(await page.locator('[data-screen="quick-share"] .error-text').count(), 0);
  await page.click("text=Type their code");
  await page.fill('[aria-label="Their code"]', "12a345");
  assert.equal(await page.inputValue('[aria-label="Their code"]'), "12345");
  assert.ok(await page.locator('[data-action="find"]').isDisabled());
  await page.fill('[aria-label="Their code"]', "123456");
  await page.click('[data-action="find"]');
  await waitForCall(page, "quick_share_begin_from_code");
  assert.deepEqual(await callArgs(page, "quick_share_begin_from_code"), [{ code: "123456" }]);
  const sas = ["one", "two", "three", "four", "five", "six"];
  await emit(page, "onQuickShareSasReady", { sas });
  await page.waitForSelector('[data-overlay="six-word-check"][data-phase="words"]');
  const confirm = page.locator('[data-overlay="six-word-check"] [data-action="confirm"]');
  assert.ok(await confirm.isDisabled());
  assert.equal(await confirm.innerText(), "Compare the words first…");
  await shot(page, "six-word-check-narrow");
  await page.waitForFunction(() => !(document.querySelector('[data-overlay="six-word-check"] [data-action="confirm"]') as HTMLButtonElement).disabled, null, { timeout: 7000 });
  await confirm.click();
  await page.waitForSelector('[data-overlay="six-word-check"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "quick_share_confirm_sas"), [{ expectedSas: sas }]);
  await page.waitForSelector("text=Connected — waiting for their file.");

  // A second check turned down stops with its text.
  await emit(page, "onQuickShareSasReady", { sas });
  await page.click('[data-overlay="six-word-check"] [data-action="mismatch"]');
  await page.waitForSelector('[data-overlay="six-word-check"][data-phase="stopped"]');
  assert.match(await page.locator('[data-overlay="six-word-check"]').innerText(), /You said the words did not match/);
  await waitForCall(page, "quick_share_cancel");
  await page.close();
});

test("a received share link: its URL, and a QR of it", async () => {
  const answers = guest();
  answers.take_deep_link = ok("Ab12");
  const page = await open({ answers, storage: { "pn.guestMode": "1" } });
  await page.waitForSelector('[data-screen="share-accept"]');
  assert.equal(await page.locator("[data-share-url]").innerText(), "https://signal.pellun.invalid/s/Ab12");
  assert.equal(await page.locator("svg[data-qr]").getAttribute("data-qr"), "https://signal.pellun.invalid/s/Ab12");
  await shot(page, "share-accept-wide");
  await page.close();
});

test("an incoming quick share: the card with the claimed device id, accepted", async () => {
  const answers = guest();
  answers.accept_nearby_incoming = ok();
  const page = await open({ answers, storage: { "pn.guestMode": "1" } });
  await page.waitForSelector('[data-screen="home"]');
  await emit(page, "onQuickShareIncoming", {
    session: { sessionId: "q-1", sender_device_id: "0123456789abcdef", sender_name: "Visitor", state: "Pending" },
    files: [{ fileId: "f1", name: "slides.pdf", size: 4096 }],
    committed_offsets: {},
  });
  const card = page.locator('[data-overlay="quick-share-incoming"]');
  await card.waitFor();
  const text = (await card.textContent()) ?? "";
  assert.match(text, /Visitor wants to send you files/);
  assert.match(text, /ID THIS DEVICE CLAIMS/);
  assert.match(text, /0123 4567 89ab cdef/);
  assert.match(text, /The share code matched — that is all this proves\./);
  await shot(page, "quick-share-incoming-wide");
  await card.locator('[data-action="accept"]').click();
  await card.waitFor({ state: "detached" });
  assert.deepEqual(await callArgs(page, "accept_nearby_incoming"), [{ sessionId: "q-1" }]);
  await page.close();
});

test("creating a public link leaves the link and its password on the clipboard on two lines", async () => {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: true });
  answers.read_file_meta = ok({ fileId: "f1", name: "deck.pdf", size: 2048 });
  answers.share_create = ok({ share_id: "Zx9", link: "https://signal.pellun.invalid/s/Zx9", password: "tulip-42" });
  answers.clipboard_copy_text = ok();
  answers.share_list = ok([]);
  const page = await open({ answers, openDialog: ["/home/u/deck.pdf"] });
  await page.waitForSelector('[data-screen="home"]');
  await page.click(".reach-centre");
  await page.click('[data-screen="compose"] >> text=Quick Share');
  await page.click("text=Create a public link");
  await page.waitForSelector('[data-screen="share-link"] >> text=deck.pdf');
  await page.click('[data-screen="share-link"] button:has-text("Create")');
  await page.waitForSelector("[data-password]");
  assert.equal(await page.locator("[data-password]").innerText(), "tulip-42");
  assert.deepEqual(await callArgs(page, "share_create"), [{ paths: ["/home/u/deck.pdf"] }]);
  assert.deepEqual(await callArgs(page, "clipboard_copy_text"), [{ text: "https://signal.pellun.invalid/s/Zx9\nPassword: tulip-42" }]);
  await shot(page, "share-link-wide");
  await page.close();
});

test("someone joined this device's code: the Quick Share row is the recipient, and going back to Quick Share keeps the share", async () => {
  const answers = guest();
  const peer = "9".repeat(60) + "ab12";
  answers.quick_share_show = ok({ payload: "pn-qs://v1?c=111222", numericCode: "111222", expiresAtMs: Date.now() + 600000 });
  answers.quick_share_cancel = ok();
  answers.read_file_meta = ok({ fileId: "f1", name: "photo.jpg", size: 2048 });
  answers.create_nearby_send_session = ok("s-qs");
  answers.set_send_file_paths = ok();
  answers.start_transfer = { ok: true, value: null, hold: true };
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/photo.jpg"] }, NARROW);
  await page.waitForSelector('[data-screen="home"]');
  await page.click(".reach-centre");
  await page.click('[data-screen="compose"] >> text=Quick Share');
  await page.waitForSelector('[data-screen="quick-share"][data-code-state="live"]');
  // The peer is in no device list: the share makes its own row.
  await emit(page, "onQuickShareDisarmed", { reason: "consumed" });
  await emit(page, "onQuickShareEstablished", { peer_device_id: peer });
  await page.waitForSelector('[data-screen="compose"] >> text=They are connected and waiting for you to pick what to send.');
  assert.equal(await page.locator('[data-screen="compose"] [data-recipient] .name').innerText(), "Quick Share · ab12");
  // Back to the quick-share screen: no new code (it would end the share), and the way on to the files.
  await page.click('[data-screen="compose"] >> text="Quick Share"');
  await page.waitForSelector('[data-screen="quick-share"] [data-action="choose"]');
  assert.equal((await callArgs(page, "quick_share_show")).length, 1);
  assert.equal(await page.locator("[data-digits]").count(), 0);
  await shot(page, "quick-share-joined-narrow");
  await page.click('[data-screen="quick-share"] [data-action="choose"]');
  await page.waitForSelector('[data-screen="files"] [data-list="files"] .list-row');
  assert.match(await page.locator('[data-screen="files"] [data-sending]').innerText(), /^Sending to their device — they are connected and waiting for it\.$/);
  await page.click('[data-action="send"]');
  await page.waitForSelector('[data-screen="progress"]');
  assert.deepEqual((await callArgs(page, "create_nearby_send_session"))[0], { nearbyDeviceId: peer, files: [{ fileId: "f1", name: "photo.jpg", size: 2048 }] });
  assert.equal(await page.locator('[data-screen="progress"] [data-action="end-quick-share"]').count(), 1);
  await page.close();
});

test("entering their code, then receiving: their choice, the file that arrived, a cancel, and the end of the share", async () => {
  const answers = guest();
  const peer = "7".repeat(60) + "cd34";
  answers.quick_share_show = ok({ payload: "pn-qs://v1?c=333444", numericCode: "333444", expiresAtMs: Date.now() + 600000 });
  answers.quick_share_begin_from_code = ok(peer);
  answers.quick_share_confirm_sas = ok();
  answers.accept_nearby_incoming = ok();
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector('[data-screen="home"]');
  await page.click(".reach-centre");
  await page.click('[data-screen="compose"] >> text=Quick Share');
  await page.click("text=Type their code");
  await page.fill('[aria-label="Their code"]', "555666");
  await page.click('[data-action="find"]');
  await waitForCall(page, "quick_share_begin_from_code");
  await emit(page, "onQuickShareSasReady", { sas: ["a", "b", "c", "d", "e", "f"], window_id: "w1" });
  await page.waitForFunction(() => !(document.querySelector('[data-overlay="six-word-check"] [data-action="confirm"]') as HTMLButtonElement | null)?.disabled, null, { timeout: 7000 });
  await page.click('[data-overlay="six-word-check"] [data-action="confirm"]');
  const view = page.locator('[data-screen="quick-share-receiving"]');
  const line = view.locator("[data-receiving-line]");
  await view.waitFor();
  assert.equal(await view.locator("h1").innerText(), "Waiting for their files");
  assert.match(await line.innerText(), /^Connected — waiting for their file\./);
  assert.match(await view.innerText(), /QUICK SHARE · CD34/);
  await emit(page, "onQuickShareEstablished", { peer_device_id: peer });
  // Their choice: the prompt, and this view says so.
  const incoming = (sid: string) => ({
    session: { sessionId: sid, sender_device_id: peer, sender_name: "Visitor", state: "Pending" },
    files: [{ fileId: "f1", name: "slides.pdf", size: 4096 }],
    committed_offsets: {},
  });
  await emit(page, "onQuickShareIncoming", incoming("q-1"));
  await page.waitForSelector('[data-screen="quick-share-receiving"][data-phase="offered"]');
  assert.equal(await line.innerText(), "They have chosen. Answer the prompt to save the files, or turn it down.");
  await page.click('[data-overlay="quick-share-incoming"] [data-action="accept"]');
  // The file arrived: the view says so and stops waiting.
  await emit(page, "onQuickShareDone", { peer_device_id: peer, file_count: 1 });
  await page.waitForSelector('[data-screen="quick-share-receiving"][data-concluded]');
  assert.equal(await view.locator("h1").innerText(), "That is everything");
  assert.equal(await line.innerText(), "Received 1 file ✓");
  assert.equal(await view.locator(".spinner").count(), 0);
  await shot(page, "quick-share-received-narrow");
  // Another peer's events change nothing here.
  await emit(page, "onQuickShareDone", { peer_device_id: "e".repeat(64), file_count: 4 });
  await emit(page, "onQuickShareSessionEnded", { peer_device_id: "e".repeat(64), peer_name: "Else", reason: "peer-end" });
  await page.waitForTimeout(100);
  assert.equal(await line.innerText(), "Received 1 file ✓");
  // A second choice they cancel: still connected.
  await emit(page, "onQuickShareIncoming", incoming("q-2"));
  await page.waitForSelector('[data-screen="quick-share-receiving"][data-phase="offered"]');
  await emit(page, "onTransferCancelled", { sessionId: "q-2", by: "peer" });
  await page.waitForFunction(() => /cancelled the transfer\. You are still connected/.test(document.querySelector("[data-receiving-line]")?.textContent ?? ""));
  // They end the share: over, with the way back to a code.
  await emit(page, "onQuickShareSessionEnded", { peer_device_id: peer, peer_name: "Visitor", reason: "peer-end" });
  await page.waitForFunction(() => document.querySelector('[data-screen="quick-share-receiving"] h1')?.textContent === "That quick share is over");
  assert.equal(await line.innerText(), "Visitor ended the quick share. Ask them for a new code if there is more to send.");
  await page.click('[data-screen="quick-share-receiving"] button:has-text("Back to your code")');
  await page.waitForSelector('[data-screen="quick-share"]');
  await page.close();
});
