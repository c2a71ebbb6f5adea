// The page on event streams a real core sent: recorded by
// tests/blackbox/record_page_fixtures.py from two pn-headless instances in
// two network namespaces (see fixtures/). Sender and receiver each replay
// their own side, in the order their core sent it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, open, release, shot, waitForCall, WIDE, type Answer } from "./harness";

interface Side {
  device_id: string;
  events: { name: string; payload: any }[];
  replies: Record<string, any>;
}
interface Fixture {
  recorded_by: string;
  a: Side;
  b?: Side;
}

const fixture = (name: string): Fixture =>
  JSON.parse(readFileSync(join(process.env.PAGE_DIR ?? process.cwd(), "test", "scenarios", "fixtures", name), "utf8"));
const ok = (value: unknown = null): Answer => ({ ok: true, value });

function guestOf(side: Side): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: false });
  answers.list_devices = ok([]);
  answers.get_device_id = ok(side.device_id);
  answers.list_unified_devices = ok(side.replies.list_unified_devices);
  answers.list_transfer_history = ok([]);
  if (side.replies.get_download_dir) answers.get_download_dir = ok(side.replies.get_download_dir);
  return answers;
}

// What the progress screen showed at every change: its state and its percent and rate line.
const WATCH = () => {
  const w = window as any;
  w.__seen = [] as { state: string; rate: string; title: string }[];
  new MutationObserver(() => {
    const p = document.querySelector('[data-screen="progress"]') as HTMLElement | null;
    if (!p) return;
    const last = w.__seen.at(-1);
    const now = { state: p.dataset.state ?? "", rate: (p.querySelector("[data-rate]") as HTMLElement | null)?.innerText ?? "", title: p.querySelector("h1")?.textContent ?? "" };
    if (!last || last.state !== now.state || last.rate !== now.rate) w.__seen.push(now);
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
};
const seen = (page: Page): Promise<{ state: string; rate: string; title: string }[]> => page.evaluate(() => (window as any).__seen);

/** Replays events in their order, each after the page had a moment to draw the last. */
async function replay(page: Page, events: Side["events"], until?: (name: string) => boolean): Promise<number> {
  let i = 0;
  for (; i < events.length; i++) {
    await page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [events[i].name, events[i].payload] as const);
    await page.waitForTimeout(15);
    if (until?.(events[i].name)) return i + 1;
  }
  return i;
}

const percents = (rows: { rate: string }[]) => rows.map((r) => Number(/(\d+)%/.exec(r.rate)?.[1] ?? NaN)).filter((n) => !Number.isNaN(n));

async function activityRows(page: Page): Promise<string[]> {
  await page.click('[data-tab="/(tabs)/activity"]');
  await page.waitForSelector('[data-list="history"] .list-row');
  return page.locator('[data-list="history"] .list-row').allInnerTexts();
}

test("a recorded send, sender side: waiting while they decide, progress, Done, then the Activity row", async () => {
  const f = fixture("nearby-send.json");
  const a = f.a;
  const peer = (a.replies.list_unified_devices as any[]).find((r) => r.paired);
  assert.ok(peer, "the recording paired the two");
  const answers = guestOf(a);
  answers.read_file_meta = ok(a.replies.read_file_meta);
  // The real open returns once the receiver answered: it is held until then.
  answers.create_nearby_send_session = { ...ok(a.replies.create_nearby_send_session), hold: true };
  answers.set_send_file_paths = ok();
  answers.start_transfer = { ...ok(), hold: true };
  answers.list_transfer_history = [ok([]), ok(a.replies.list_transfer_history)];
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/report.pdf"] }, WIDE);
  await page.addInitScript(WATCH);
  await page.evaluate(WATCH);
  await page.click(`[data-list="devices"] [data-key="${peer.key}"]`);
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-action="send"]');
  // While the other side decides: who it goes to, and that it waits for them.
  const waiting = page.locator('[data-screen="files"] [data-waiting]');
  await waiting.waitFor();
  // A paired stranger decides: nothing says it is there and waiting already.
  assert.ok((await waiting.innerText()).includes(`Waiting for ${peer.display_name} to accept. Nothing is sent until they do.`), await waiting.innerText());
  assert.doesNotMatch(await waiting.innerText(), /connected and waiting/);
  await shot(page, "recorded-send-waiting");
  await release(page, "create_nearby_send_session");
  await page.waitForSelector('[data-screen="progress"]');
  assert.deepEqual((await callArgs(page, "set_send_file_paths"))[0], { sessionId: a.replies.create_nearby_send_session, paths: [{ fileId: a.replies.read_file_meta.fileId, path: "/home/u/report.pdf" }] });
  // The core's own stream from here on, but its last event: the history change.
  assert.equal(a.events.at(-1)?.name, "onTransferHistoryChanged");
  await replay(page, a.events.slice(0, -1));
  await page.waitForSelector('[data-screen="progress"][data-state="complete"]');
  assert.match(await page.locator('[data-screen="progress"] h1').innerText(), /^Done$/);
  await shot(page, "recorded-send-done");
  await release(page, "start_transfer");
  await replay(page, a.events.slice(-1));
  const rows = await activityRows(page);
  assert.equal(rows.length, 1);
  assert.match(rows[0], /^1 file · 24 MB/);
  assert.match(rows[0], /\nTo /);
  await page.close();
});

test("a recorded send, sender side: the progress screen moves, with a rate", async () => {
  const f = fixture("nearby-send.json");
  const a = f.a;
  const peer = (a.replies.list_unified_devices as any[]).find((r) => r.paired);
  const answers = guestOf(a);
  answers.read_file_meta = ok(a.replies.read_file_meta);
  answers.create_nearby_send_session = ok(a.replies.create_nearby_send_session);
  answers.set_send_file_paths = ok();
  answers.start_transfer = { ...ok(), hold: true };
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/report.pdf"] }, WIDE);
  await page.evaluate(WATCH);
  await page.click(`[data-list="devices"] [data-key="${peer.key}"]`);
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-action="send"]');
  await page.waitForSelector('[data-screen="progress"]');
  await replay(page, a.events);
  const shown = await seen(page);
  // Progress that moved: something between nothing and all, with a rate.
  assert.ok(percents(shown).some((n) => n > 0 && n < 100), `sender progress never moved: ${JSON.stringify(shown)}`);
  assert.ok(shown.some((s) => /\/s · /.test(s.rate)), `no rate on the sender: ${JSON.stringify(shown)}`);
  await page.close();
});

/** The receiver's page through a recorded stream, in its order: the card is
 * accepted when it comes, the bar opened once the session's row exists. */
async function receive(file: string, watchFrom: "bar" | "home" = "bar"): Promise<{ page: Page; b: Side }> {
  const b = fixture(file).b!;
  const answers = guestOf(b);
  answers.accept_nearby_incoming = ok();
  answers.cancel_transfer = ok();
  answers.list_transfer_history = [ok([]), ok(b.replies.list_transfer_history)];
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, WIDE);
  await page.evaluate(WATCH);
  await page.waitForSelector('[data-screen="home"]');
  const n = await replay(page, b.events, (name) => name === "onIncomingNearbySession");
  await page.waitForSelector('[data-overlay="nearby-incoming"]');
  assert.match(await page.locator('[data-overlay="nearby-incoming"]').innerText(), /wants to send you files/);
  await page.click('[data-overlay="nearby-incoming"] [data-action="accept"]');
  await page.waitForSelector('[data-overlay="nearby-incoming"]', { state: "detached" });
  const m = n + (await replay(page, b.events.slice(n), (name) => name === "onIncomingSession"));
  if (watchFrom === "bar") await page.click('[data-bar="active-transfer"]');
  await replay(page, b.events.slice(m));
  await page.waitForTimeout(100);
  return { page, b };
}

test("a recorded send, receiver side: the card, progress with a rate, the saved file in Activity", async () => {
  const { page } = await receive("nearby-send.json");
  const shown = await seen(page);
  assert.ok(percents(shown).some((x) => x > 0 && x < 100), `receiver progress never moved: ${JSON.stringify(shown)}`);
  assert.ok(shown.some((s) => /\/s · /.test(s.rate)), `no rate on the receiver: ${JSON.stringify(shown)}`);
  const rows = await activityRows(page);
  assert.equal(rows.length, 1);
  assert.match(rows[0], /^1 file · 24 MB/);
  assert.match(rows[0], /From /);
  await page.close();
});

test("a recorded send, receiver side: the progress screen ends on Done", async () => {
  // The core re-reads its history before the last file's completion comes.
  const { page } = await receive("nearby-send.json");
  const shown = await seen(page);
  assert.ok(shown.some((s) => s.state === "complete" && s.title === "Done"), JSON.stringify(shown));
  await page.close();
});

test("a recorded receive that could not be saved: the receiver's Activity names the folder, in words, with the code", async () => {
  const { page, b } = await receive("nearby-receive-unsaved.json");
  await page.click('[data-tab="/(tabs)/activity"]');
  await page.click('[data-list="history"] .list-row');
  const detail = await page.locator('[data-screen="activity-detail"] [data-error-note]').innerText();
  assert.ok(detail.includes(`This device could not save the file in ${b.replies.get_download_dir}.`), detail);
  assert.ok(!/could-not-write-download/.test(detail), detail);
  // The record keeps only the reason; the code is the one its failure event carried.
  const failed = b.events.find((e) => e.name === "onIncomingSessionFailed")!.payload;
  assert.equal(b.replies.list_transfer_history[0].failure_code, null);
  assert.equal(await page.locator('[data-screen="activity-detail"] [data-error-note]').getAttribute("data-code"), failed.error.errorCode);
  // Its own sentence says what to do; no other code's remedy below it.
  assert.equal(await page.locator('[data-screen="activity-detail"] [data-fix-hint]').count(), 0, detail);
  await shot(page, "recorded-unsaved-receiver-activity");
  await page.close();
});

test("a recorded receive that could not be saved: the receiver's progress screen names the folder, with the code", async () => {
  const { page, b } = await receive("nearby-receive-unsaved.json");
  const note = page.locator('[data-screen="progress"] [data-error-note]');
  await note.waitFor({ timeout: 3000 });
  const text = await note.innerText();
  assert.ok(text.includes(`This device could not save the file in ${b.replies.get_download_dir}.`), text);
  assert.ok(!/could-not-write-download/.test(text), text);
  assert.match((await note.getAttribute("data-code")) ?? "", /^E-[0-9A-F]{4}$/);
  assert.equal(await note.locator("[data-fix-hint]").count(), 0, text);
  await shot(page, "recorded-unsaved-receiver");
  await page.close();
});

test("a recorded send that the receiver could not save: the sender's failure in words, with its code", async () => {
  const a = fixture("nearby-receive-unsaved.json").a;
  const peer = (a.replies.list_unified_devices as any[]).find((r) => r.paired);
  const sa = guestOf(a);
  sa.read_file_meta = ok(a.replies.read_file_meta);
  sa.create_nearby_send_session = ok(a.replies.create_nearby_send_session);
  sa.set_send_file_paths = ok();
  sa.start_transfer = a.replies.start_transfer.ok ? { ...ok(), hold: true } : { ok: false, error: a.replies.start_transfer.error };
  const sender = await open({ answers: sa, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/notes.txt"] }, WIDE);
  await sender.click(`[data-list="devices"] [data-key="${peer.key}"]`);
  await sender.click('[data-screen="compose"] >> text=Files');
  await sender.waitForSelector('[data-list="files"] .list-row');
  await sender.click('[data-action="send"]');
  await sender.waitForSelector('[data-screen="progress"]');
  await replay(sender, a.events);
  const sent = sender.locator('[data-screen="progress"] [data-error-note]');
  await sent.waitFor();
  assert.match((await sent.getAttribute("data-code")) ?? "", /^E-[0-9A-F]{4}$/);
  assert.ok(!/could-not-write-download|transport error/.test(await sent.innerText()), await sent.innerText());
  // The remedy is the folder's, whatever code the failure carries.
  assert.equal(await sent.locator("[data-fix-hint]").innerText(), "Ask them to check that folder or choose another one, then send it again.");
  await shot(sender, "recorded-unsaved-sender");
  await sender.close();
});

test("a recorded send that failed while its sender looked at Activity: the page stays there and the failed row comes", async () => {
  const a = fixture("nearby-receive-unsaved.json").a;
  const peer = (a.replies.list_unified_devices as any[]).find((r) => r.paired);
  const sa = guestOf(a);
  sa.read_file_meta = ok(a.replies.read_file_meta);
  // The real open returns once the receiver answered: the user leaves meanwhile.
  sa.create_nearby_send_session = { ...ok(a.replies.create_nearby_send_session), hold: true };
  sa.set_send_file_paths = ok();
  sa.start_transfer = a.replies.start_transfer.ok ? ok(a.replies.start_transfer.value) : { ok: false, error: a.replies.start_transfer.error };
  sa.list_transfer_history = [ok([]), ok(a.replies.list_transfer_history)];
  const page = await open({ answers: sa, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/notes.txt"] }, WIDE);
  await page.click(`[data-list="devices"] [data-key="${peer.key}"]`);
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-action="send"]');
  await page.waitForSelector('[data-screen="files"] [data-waiting]');
  await page.click('[data-tab="/(tabs)/activity"]');
  await page.waitForSelector('[data-screen="activity"]');
  await release(page, "create_nearby_send_session");
  await waitForCall(page, "start_transfer");
  await replay(page, a.events);
  await page.waitForSelector('[data-list="history"] .list-row');
  assert.equal(await page.locator('[data-screen="progress"]').count(), 0, "the send's answer pulled the page away from Activity");
  const rows = await page.locator('[data-list="history"] .list-row').allInnerTexts();
  // The recording's history holds the earlier send too, below the failed one.
  assert.match(rows[0], /^1 file · 64 KB · failed\nTo /, JSON.stringify(rows));
  await page.close();
});

test("a recorded send after the pairing store was set aside says the device is no longer paired", async () => {
  const f = fixture("nearby-pairing-gone.json");
  const a = f.a;
  const rows = a.replies.list_unified_devices as any[];
  const peer = rows.find((r) => r.on_lan || r.on_ble);
  assert.ok(peer, JSON.stringify(rows));
  const answers = guestOf(a);
  answers.read_file_meta = ok(a.replies.read_file_meta);
  const refused = a.replies.create_nearby_send_session;
  answers.create_nearby_send_session = refused.ok ? ok(refused.value) : { ok: false, error: refused.error };
  // The history from before still names the device.
  answers.list_transfer_history = ok(fixture("nearby-send.json").a.replies.list_transfer_history);
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/report.pdf"] }, WIDE);
  await page.click(`[data-list="devices"] [data-key="${peer.key}"]`);
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-action="send"]');
  const note = page.locator('[data-screen="files"] [data-error-note]');
  await note.waitFor();
  assert.match(await note.innerText(), /is no longer paired with this device\. Pair again on the nearby screen, then send\./);
  assert.doesNotMatch(await note.innerText(), /connection could not be made/i);
  await shot(page, "recorded-pairing-gone");
  await page.close();
});

test("a recorded receive that could not be saved, watched from Home: the bar says it was not received and names the folder", async () => {
  const { page, b } = await receive("nearby-receive-unsaved.json", "home");
  const bar = page.locator('[data-bar="active-transfer"][data-state="failed"]');
  await bar.waitFor({ timeout: 3000 });
  const text = await bar.innerText();
  assert.match(text, /^Not received from /);
  assert.ok(text.includes(`This device could not save the file in ${b.replies.get_download_dir}.`), text);
  assert.match((await bar.locator("[data-error-note]").getAttribute("data-code")) ?? "", /^E-[0-9A-F]{4}$/);
  await shot(page, "recorded-unsaved-receiver-bar");
  // Opened, it is the progress screen's to say; put away there, it is gone.
  await bar.click();
  await page.waitForSelector('[data-screen="progress"][data-state="failed"]');
  assert.equal(await page.locator('[data-bar="active-transfer"]').count(), 0);
  await page.click('[data-screen="progress"] button:has-text("Close")');
  await page.waitForSelector('[data-screen="progress"]', { state: "detached" });
  assert.equal(await page.locator('[data-bar="active-transfer"]').count(), 0);
  await page.close();
});

test("a recorded receive, followed from its bar: the bar's stop asks first, then cancels that session and goes home", async () => {
  const b = fixture("nearby-send.json").b!;
  const answers = guestOf(b);
  answers.accept_nearby_incoming = ok();
  answers.cancel_transfer = ok();
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, WIDE);
  await page.waitForSelector('[data-screen="home"]');
  const n = await replay(page, b.events, (name) => name === "onIncomingNearbySession");
  await page.click('[data-overlay="nearby-incoming"] [data-action="accept"]');
  await replay(page, b.events.slice(n), (name) => name === "onIncomingProgress");
  const bar = page.locator('[data-bar="active-transfer"]');
  await bar.waitFor();
  assert.match(await bar.innerText(), /^Receiving from /);
  await shot(page, "recorded-receiving-bar");
  await page.click('[data-tab="/(tabs)/activity"]');
  await page.waitForSelector('[data-screen="activity"]');
  await bar.locator('[data-action="stop"]').click();
  await waitForCall(page, "cancel_transfer");
  const session = b.events.find((e) => e.name === "onIncomingSession")!.payload.session.sessionId;
  assert.deepEqual(await callArgs(page, "cancel_transfer"), [{ sessionId: session }]);
  const dialogs = await page.evaluate(() => (window as any).__fake.dialogs);
  assert.deepEqual(dialogs.map((d: any) => [d.title, d.message]), [["Cancel transfer?", "The files already received stay on this device; the rest is dropped."]]);
  await page.waitForSelector('[data-screen="home"]');
  // The stop is the bar's own: it opened no progress screen on its way.
  assert.equal(await page.locator('[data-screen="progress"]').count(), 0);
  await page.close();
});
