// Sending, progress, receiving and the activity list in headless Chromium.
// The send's events come from a real core (fixtures/nearby-send.json).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, calls, NARROW, open, shot, waitForCall, WIDE, type Answer } from "./harness";

const PEER = "c".repeat(64);
const rows = [{ key: "lan:1", device_id: PEER, display_name: "Kitchen laptop", device_type: "laptop", on_lan: true, paired: true }];
const ok = (value: unknown = null): Answer => ({ ok: true, value });

function guest(): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: false });
  answers.list_devices = ok([]);
  answers.list_unified_devices = ok(rows);
  return answers;
}

const emit = (page: Page, name: string, payload: unknown) =>
  page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);


test("sending to a nearby device: pick, send, progress to done, on the stream a real core sent", async () => {
  // Recorded by tests/blackbox/record_page_fixtures.py: the sender's own events.
  const rec = JSON.parse(readFileSync(join(process.env.PAGE_DIR ?? process.cwd(), "test/scenarios/fixtures/nearby-send.json"), "utf8")).a;
  const row = rec.replies.list_unified_devices.find((r: { paired: boolean }) => r.paired);
  const meta = rec.replies.read_file_meta;
  const session = rec.replies.create_nearby_send_session as string;
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = guest();
    answers.list_unified_devices = ok(rec.replies.list_unified_devices);
    // Read once when picked and again for the send.
    answers.read_file_meta = [ok(meta), ok(meta)];
    answers.create_nearby_send_session = ok(session);
    answers.set_send_file_paths = ok();
    // The transfer runs until the events below finish it.
    answers.start_transfer = { ok: true, value: null, hold: true };
    const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/report.pdf"] }, viewport);
    await page.waitForSelector(`[data-list="devices"] [data-key="${row.key}"]`);
    await page.click(`[data-list="devices"] [data-key="${row.key}"]`);
    await page.waitForSelector('[data-screen="compose"]');
    assert.equal(await page.locator("[data-recipient] .name").innerText(), row.display_name);
    await shot(page, `compose-${width}`);
    await page.click('[data-screen="compose"] >> text=Files');
    await page.waitForSelector('[data-list="files"] .list-row');
    assert.match(await page.locator('[data-screen="files"]').innerText(), new RegExp(`Sending to ${row.display_name}`));
    await shot(page, `files-${width}`);
    await page.click('[data-action="send"]');
    await page.waitForSelector('[data-screen="progress"][data-state="running"]');
    const sent = (await callArgs(page, "create_nearby_send_session"))[0] as { nearbyDeviceId: string; files: unknown[] };
    assert.equal(sent.nearbyDeviceId, row.device_id);
    // The metadata goes back unchanged.
    assert.deepEqual(sent.files, [meta]);
    assert.deepEqual(await callArgs(page, "set_send_file_paths"), [{ sessionId: session, paths: [{ fileId: meta.fileId, path: "/home/u/report.pdf" }] }]);
    const names = await calls(page);
    assert.ok(names.indexOf("set_send_file_paths") < names.indexOf("start_transfer"));
    const screen = page.locator('[data-screen="progress"]');
    assert.match(await screen.innerText(), new RegExp(`TRANSFERRING TO ${row.display_name.toUpperCase()}`));
    assert.match(await screen.innerText(), /Sending 1 item/);

    const events = rec.events as { name: string; payload: unknown }[];
    const firstProgress = events.findIndex((e) => e.name === "onProgress");
    for (const e of events.slice(0, firstProgress)) await emit(page, e.name, e.payload);
    // Sent but not yet confirmed: the lighter part of the bar, and its line.
    await page.waitForSelector("text=/SENT · NOT YET CONFIRMED BY THEM/");
    await shot(page, `progress-${width}`);
    for (const e of events.slice(firstProgress).filter((x) => x.name !== "onTransferHistoryChanged")) await emit(page, e.name, e.payload);
    await page.waitForSelector('[data-screen="progress"][data-state="complete"]');
    assert.match(await screen.innerText(), /TRANSFER COMPLETE/);
    assert.equal(await page.locator('[data-item="done"]').count(), 1);
    assert.equal(await page.locator("[data-bytes]").innerText(), "24 MB / 24 MB");
    await shot(page, `progress-done-${width}`);
    await page.click('[data-screen="progress"] button:has-text("Done")');
    await page.waitForSelector('[data-screen="progress"]', { state: "detached" });
    await page.close();
  }
});

test("a paused send shows no rate, and its Done screen no resume line", async () => {
  const rec = JSON.parse(readFileSync(join(process.env.PAGE_DIR ?? process.cwd(), "test/scenarios/fixtures/nearby-send.json"), "utf8")).a;
  const row = rec.replies.list_unified_devices.find((r: { paired: boolean }) => r.paired);
  const answers = guest();
  answers.list_unified_devices = ok(rec.replies.list_unified_devices);
  answers.read_file_meta = [ok(rec.replies.read_file_meta), ok(rec.replies.read_file_meta)];
  answers.create_nearby_send_session = ok(rec.replies.create_nearby_send_session);
  answers.set_send_file_paths = ok();
  answers.start_transfer = { ok: true, value: null, hold: true };
  answers.pause_transfer = ok();
  answers.get_committed_offset = ok({ committed_offset: 4096 });
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/report.pdf"] });
  await page.click(`[data-list="devices"] [data-key="${row.key}"]`);
  await page.click('[data-screen="compose"] >> text=Files');
  await page.click('[data-action="send"]');
  await page.waitForSelector('[data-screen="progress"][data-state="running"]');
  const events = (rec.events as { name: string; payload: unknown }[]).filter((x) => x.name !== "onTransferHistoryChanged");
  const progress = events.map((e, i) => (e.name === "onProgress" ? i : -1)).filter((i) => i >= 0);
  // Part way, with a rate shown.
  const half = progress[Math.floor(progress.length / 2)];
  for (const e of events.slice(0, half + 1)) await emit(page, e.name, e.payload);
  await page.waitForSelector("[data-rate] >> text=/\\/s · /");
  await page.click("text=Pause transfer");
  await page.waitForSelector("text=PAUSED BY YOU");
  await page.waitForSelector("text=/RESUMES AT/");
  assert.doesNotMatch(await page.locator("[data-rate]").innerText(), /\/s/);
  await shot(page, "progress-paused");
  for (const e of events.slice(half + 1)) await emit(page, e.name, e.payload);
  await page.waitForSelector('[data-screen="progress"][data-state="complete"]');
  assert.equal(await page.locator("text=/RESUMES AT/").count(), 0);
  await page.close();
});

test("a send with no readable file, and cancelling a running one", async () => {
  const answers = guest();
  answers.read_file_meta = { ok: false, error: { code: "Io", message: "no such file" } };
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/gone"] });
  await page.click('[data-list="devices"] [data-key="lan:1"]');
  await page.click('[data-screen="compose"] >> text=Files');
  // Nothing readable: the picker gives nothing and the screen closes.
  await page.waitForSelector('[data-screen="compose"]');
  await page.waitForSelector('[data-screen="files"]', { state: "detached" });
  assert.ok(!(await calls(page)).includes("create_nearby_send_session"));

  await page.evaluate(() => {
    const f = (window as any).__fake;
    f.answers.read_file_meta = { ok: true, value: { fileId: "f1", name: "a.txt", size: 10 } };
    f.answers.create_nearby_send_session = { ok: true, value: "s-2" };
    f.answers.set_send_file_paths = { ok: true, value: null };
    f.answers.start_transfer = { ok: true, value: null };
    f.answers.cancel_transfer = { ok: true, value: null };
  });
  await page.click('[data-screen="compose"] >> text=Files');
  await page.click('[data-action="send"]');
  await page.waitForSelector('[data-screen="progress"][data-state="running"]');
  await page.click("text=Cancel transfer");
  await waitForCall(page, "cancel_transfer");
  const dialog = await page.evaluate(() => (window as any).__fake.dialogs.at(-1));
  assert.deepEqual([dialog.title, dialog.message], ["Cancel transfer?", "The files already sent stay on the other device; the rest is dropped."]);
  await page.waitForSelector('[data-screen="home"]');
  await page.close();
});

test("an incoming card: accepted, then a second declined; the activity list reads the history", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = guest();
    answers.accept_nearby_incoming = ok();
    answers.reject_incoming = ok();
    const now = Math.floor(Date.now() / 1000);
    answers.list_transfer_history = [
      ok([]),
      ok([
        { id: "s-9", peer_device_id: PEER, peer_display_name: "Kitchen laptop", direction: "recv", status: "completed", files: [{ name: "notes.md", size: 2048, bytes_done: 2048 }], total_bytes: 2048, started_at: now - 5, ended_at: now, path_class: "lan-direct" },
        { id: "s-8", peer_device_id: PEER, peer_display_name: "Kitchen laptop", direction: "send", status: "failed", files: [{ name: "big.iso", size: 10 }], total_bytes: 10, started_at: now - 60, ended_at: now - 50, failure_reason: "peer went away" },
      ]),
    ];
    const page = await open({ answers, storage: { "pn.guestMode": "1" } }, viewport);
    await page.waitForSelector('[data-screen="home"]');
    const incoming = (id: string, name: string) =>
      emit(page, "onIncomingNearbySession", {
        session: { sessionId: id, sender_device_id: PEER, sender_name: name, sender_device_type: "laptop", sender_tls_cert_fp: "ab".repeat(16), state: "Pending", friend_account_id: null, friend_handle: null },
        files: [
          { kind: "file", fileId: "f1", name: "notes\u202e.md", size: 2048 },
          { kind: "file", fileId: "f2", name: "  ", size: 5 },
        ],
        committed_offsets: {},
      });
    await incoming("s-9", "Kitchen\u0007 laptop");
    await incoming("s-10", "\u200e \u2066");
    await page.waitForSelector('[data-overlay="nearby-incoming"][data-session="s-9"]');
    const card = page.locator('[data-overlay="nearby-incoming"]');
    const text = (await card.textContent()) ?? "";
    assert.match(text, /NOT ON YOUR ACCOUNT/);
    assert.match(text, /Kitchen laptop wants to send you files/);
    assert.match(text, /2 files · 2 KB/);
    // Hidden direction marks are dropped and an empty name is named.
    assert.match(text, /notes\.md/);
    assert.match(text, /Unnamed file/);
    assert.match(text, /abab abab abab/);
    await shot(page, `incoming-${width}`);
    await card.locator('[data-action="accept"]').click();
    await page.waitForSelector('[data-overlay="nearby-incoming"][data-session="s-10"]');
    assert.deepEqual(await callArgs(page, "accept_nearby_incoming"), [{ sessionId: "s-9" }]);
    assert.match(await card.innerText(), /A nearby device wants to send you files/);
    await card.locator('[data-action="decline"]').click();
    await page.waitForSelector('[data-overlay="nearby-incoming"]', { state: "detached" });
    assert.deepEqual(await callArgs(page, "reject_incoming"), [{ sessionId: "s-10" }]);

    await emit(page, "onTransferHistoryChanged", {});
    await page.click('.tab[data-tab="/(tabs)/activity"]');
    await page.waitForSelector('[data-list="history"] [data-key="s-9"]');
    const list = await page.locator('[data-list="history"]').innerText();
    assert.match(list, /1 file · 2 KB/);
    assert.match(list, /From Kitchen laptop · just now/);
    assert.match(list, /LAN/);
    assert.match(list, /1 file · 10 B · failed/);
    assert.match(list, /END OF HISTORY/);
    await shot(page, `activity-${width}`);
    await page.click('.pill >> text=Sent');
    await page.waitForSelector('[data-list="history"] [data-key="s-9"]', { state: "detached" });
    await page.click('.pill >> text=Messages');
    await page.waitForSelector("text=Nothing under Messages.");
    await page.click('.pill >> text=All');
    await page.click('[data-list="history"] [data-key="s-9"]');
    await page.waitForSelector('[data-screen="activity-detail"]');
    assert.match(await page.locator('[data-screen="activity-detail"]').innerText(), /RECEIVED FROM KITCHEN LAPTOP/);
    await waitForCall(page, "mark_transfer_seen");
    assert.deepEqual(await callArgs(page, "mark_transfer_seen"), [{ transferId: "s-9" }]);
    await page.close();
  }
});

test("files dropped on the window: the recipient screen, and a tap sends them without the file picker", async () => {
  const answers = guest();
  answers.read_file_meta = ok({ fileId: "f9", name: "drop.bin", size: 9 });
  answers.create_nearby_send_session = ok("s-drop");
  answers.set_send_file_paths = ok();
  answers.start_transfer = ok();
  // No open-file dialog answer: a picker would cancel the send.
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector('[data-list="devices"] [data-key="lan:1"]');
  await emit(page, "shell://drag-drop", { paths: ["/tmp/drop.bin"] });
  await page.waitForSelector('[data-screen="recipient"]');
  assert.match(await page.locator('[data-screen="recipient"]').innerText(), /Kitchen laptop/);
  await shot(page, "recipient-narrow");
  await page.click('[data-list="recipients"] [data-key="lan:1"]');
  await page.waitForSelector('[data-screen="progress"][data-state="running"]');
  assert.deepEqual(await callArgs(page, "set_send_file_paths"), [{ sessionId: "s-drop", paths: [{ fileId: "f9", path: "/tmp/drop.bin" }] }]);
  assert.deepEqual(await page.evaluate(() => (window as any).__fake.dialogs), []);
  await page.close();
});

test("a direct Wi-Fi link is asked for first, one session after the other", async () => {
  const answers = guest();
  answers.respond_peer_wifi_consent = ok();
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector('[data-list="devices"] [data-key="lan:1"]');
  await emit(page, "onPeerWifiConsentRequest", { session_id: "s-w1", peer_device_id: PEER });
  await emit(page, "onPeerWifiConsentRequest", { session_id: "s-w2", peer_device_id: "f".repeat(64) });
  const prompt = page.locator('[data-overlay="peer-wifi-consent"]');
  await prompt.waitFor();
  assert.match(await prompt.innerText(), /Connect directly to Kitchen laptop\?/);
  await shot(page, "peer-wifi-consent-narrow");
  await prompt.locator("button", { hasText: /^Connect$/ }).click();
  await page.waitForSelector("text=Connect directly to device ffffffff?");
  await prompt.locator("text=Stay on this Wi-Fi").click();
  await prompt.waitFor({ state: "detached" });
  assert.deepEqual(await callArgs(page, "respond_peer_wifi_consent"), [
    { sessionId: "s-w1", accept: true },
    { sessionId: "s-w2", accept: false },
  ]);
  await page.close();
});

test("a card nobody answered leaves the screen when the core ends its session", async () => {
  const page = await open({ answers: guest(), storage: { "pn.guestMode": "1" } }, WIDE);
  await page.waitForSelector('[data-screen="home"]');
  for (const id of ["s-a", "s-b"])
    await emit(page, "onIncomingNearbySession", {
      session: { sessionId: id, sender_device_id: PEER, sender_name: "Phone", sender_device_type: "phone", sender_tls_cert_fp: "cd".repeat(16), state: "Pending", friend_account_id: null, friend_handle: null },
      files: [{ kind: "file", fileId: "f1", name: "a.txt", size: 3 }],
      committed_offsets: {},
    });
  await page.waitForSelector('[data-overlay="nearby-incoming"][data-session="s-a"]');
  // The first card lapses: the next one shows; a cancel of no card changes nothing.
  await emit(page, "onTransferCancelled", { sessionId: "s-a", by: "local" });
  await page.waitForSelector('[data-overlay="nearby-incoming"][data-session="s-b"]');
  await emit(page, "onTransferCancelled", { sessionId: "s-z", by: "peer" });
  await emit(page, "onTransferCancelled", { sessionId: "s-b", by: "local" });
  await page.waitForSelector('[data-overlay="nearby-incoming"]', { state: "detached" });
  await page.close();
});

test("a friend's nearby session waits in the incoming pop-up and is answered there", async () => {
  const answers = guest();
  answers.accept_nearby_incoming = ok();
  const page = await open({ answers, storage: { "pn.guestMode": "1" } });
  await page.waitForSelector('[data-list="devices"] [data-key="lan:1"]');
  await emit(page, "onIncomingNearbySession", {
    session: { sessionId: "s-f", sender_device_id: PEER, sender_name: "Bo", sender_tls_cert_fp: "cc", state: "Pending", friend_account_id: "acct-f", friend_handle: "bo" },
    files: [{ fileId: "f1", name: "a.txt", size: 5 }],
    committed_offsets: {},
  });
  const popup = page.locator('[data-overlay="incoming-popup"]');
  await popup.waitFor();
  const text = (await popup.textContent()) ?? "";
  assert.match(text, /INCOMING · WAITING 0:0\d/);
  assert.match(text, /Someone is sending you files/);
  assert.match(text, /From bo · waiting for you/);
  assert.equal(await page.locator('[data-overlay="nearby-incoming"]').count(), 0, "a friend's session skips the stranger card");
  await shot(page, "incoming-popup-wide");
  await popup.locator("button", { hasText: /^Accept$/ }).click();
  await popup.waitFor({ state: "detached" });
  assert.deepEqual(await callArgs(page, "accept_nearby_incoming"), [{ sessionId: "s-f" }]);
  await page.close();
});

test("a send made before choosing anyone is parked whole: the recipient's tap sends it", async () => {
  const answers = guest();
  answers.read_file_meta = ok({ fileId: "f7", name: "plan.txt", size: 70 });
  answers.create_nearby_send_session = ok("s-park");
  answers.set_send_file_paths = ok();
  answers.start_transfer = { ok: true, value: null, hold: true };
  const page = await open({ answers, storage: { "pn.guestMode": "1" }, openDialog: ["/home/u/plan.txt"] }, NARROW);
  await page.waitForSelector('[data-list="devices"] [data-key="lan:1"]');
  await page.click(".reach-centre");
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-action="send"]');
  await page.waitForSelector('[data-screen="recipient"]');
  assert.ok(!(await calls(page)).includes("create_nearby_send_session"));
  await page.click('[data-list="recipients"] [data-key="lan:1"]');
  await page.waitForSelector('[data-screen="progress"][data-state="running"]');
  assert.deepEqual(await callArgs(page, "set_send_file_paths"), [{ sessionId: "s-park", paths: [{ fileId: "f7", path: "/home/u/plan.txt" }] }]);
  await page.close();
});
