// The receiving side's lists and notices in headless Chromium against the
// scripted bridge: what went unanswered under MISSED, the receive screen's
// friend request, the own-device mailbox remedy of a failed send, and the
// notifications posted while the window is not in front.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, calls, open, release, shot, waitForCall, type Answer } from "./harness";

const ok = (value: unknown = null): Answer => ({ ok: true, value });
const fail = (code: string, message: string): Answer => ({ ok: false, error: { code, message } });
const SELF_DEVICE = "a".repeat(64);
const LAPTOP = "c".repeat(64);
const ME = "b".repeat(64);
const FRED = "f".repeat(64);
const OLGA = "e".repeat(64);
const nowSecs = () => Math.floor(Date.now() / 1000);

function answers(extra: Record<string, Answer | Answer[]> = {}): Record<string, Answer | Answer[]> {
  return {
    ...answersFor({ account: true }),
    friends_snapshot: ok([{ account_id: FRED, handle: "fred", online: true, auto_accept: false }]),
    list_friend_requests: ok([]),
    list_devices: ok([
      { deviceKey: "k1", deviceId: SELF_DEVICE, name: "Desk", isSelf: true },
      { deviceKey: "k2", deviceId: LAPTOP, name: "Laptop", isSelf: false },
    ]),
    list_friend_devices: ok([]),
    ...extra,
  };
}

const emit = (page: Page, name: string, payload: unknown) => page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);
const text = async (page: Page, selector: string) => (await page.locator(selector).first().innerText()).replace(/\s+/g, " ").trim();
const dialogs = (page: Page): Promise<{ title: string; message: string }[]> => page.evaluate(() => (window as any).__fake.dialogs);

const offer = (page: Page, id: string, from: string, files: { name: string; size: number }[], name: string | null = "fred") =>
  emit(page, "onIncomingOffer", { offer_id: id, from_display_name: name, from_account: from, total_size: files.reduce((n, f) => n + f.size, 0), files, group_id: null });

const friendSession = (page: Page, id: string) =>
  emit(page, "onIncomingNearbySession", {
    session: { sessionId: id, sender_device_id: "d".repeat(64), sender_name: "Fred's Laptop", sender_tls_cert_fp: "cc", state: "Pending", friend_account_id: FRED, friend_handle: "fred" },
    files: [{ fileId: "f1", name: "a.txt", size: 5 }],
    committed_offsets: {},
  });

test("what went unanswered waits under MISSED in Activity, and only there", async () => {
  const page = await open({ answers: answers() });
  await page.waitForSelector('[data-layout="wide"] .rail');
  // Twenty-one friend sessions: the oldest is dropped and counted.
  for (let i = 0; i < 21; i++) await friendSession(page, `s-${i}`);
  await offer(page, "of-exp", FRED, [{ name: "a.txt", size: 1024 }, { name: "b.txt", size: 1024 }]);
  await offer(page, "of-can", OLGA, [{ name: "c.txt", size: 5 }], null);
  await offer(page, "of-set", FRED, [{ name: "d.txt", size: 5 }]);
  await offer(page, "of-back", FRED, [{ name: "e.txt", size: 5 }]);
  await emit(page, "onOfferDismissed", { offer_id: "of-exp", reason: "expired" });
  await emit(page, "onOfferDismissed", { offer_id: "of-can", reason: "cancelled" });
  // Answered elsewhere: no record. Never seen here: no record. Offered again: its record goes.
  await emit(page, "onOfferDismissed", { offer_id: "of-set", reason: "settled" });
  await emit(page, "onOfferDismissed", { offer_id: "of-never", reason: "expired" });
  await emit(page, "onOfferDismissed", { offer_id: "of-back", reason: "expired" });
  await offer(page, "of-back", FRED, [{ name: "e.txt", size: 5 }]);

  const popup = page.locator('[data-overlay="incoming-popup"]');
  await popup.waitFor();
  assert.equal(await popup.locator("[data-session]").count(), 20);
  assert.equal(await popup.locator('[data-session="s-0"]').count(), 0);
  assert.equal(await popup.locator('[data-list="missed"]').count(), 0, "the pop-up has no missed part");
  await popup.locator("button", { hasText: /^Not now/ }).click();

  await page.click('.tab[data-tab="/(tabs)/activity"]');
  await page.waitForSelector('[data-screen="activity"] [data-list="missed"]');
  const rows = await page.locator('[data-list="missed"] .list-row').allInnerTexts();
  assert.deepEqual(
    rows.map((r) => r.replace(/\s+/g, " ").trim()),
    [
      "Dropped 1 earlier request Only the 20 newest can wait for an answer — ask them to send again.",
      "1 file · 5 B From eeeeeeee… · just now · the sender cancelled",
    ],
  );
  assert.equal(await page.locator('[data-screen="activity"] [data-offer="of-back"]').count(), 1);
  // Run out of time here, its card waits for the next heartbeat to show it
  // again (it goes under MISSED only when none does; the logic tests time that).
  assert.equal(await page.locator('[data-screen="activity"] [data-offer="of-exp"]').count(), 1);
  await page.locator('[data-list="missed"]').scrollIntoViewIfNeeded();
  await shot(page, "activity-missed-wide");
  for (const [filter, shown] of [["Received", 1], ["Sent", 0]] as const) {
    await page.click(`[data-screen="activity"] .pill >> text=${filter}`);
    await page.waitForFunction(([n]) => document.querySelectorAll('[data-list="missed"]').length === n, [shown] as const);
  }
  await page.close();
});

test("the receive screen offers a friend request only to a sender who is neither a friend nor asking", async () => {
  const cases: [string, string, Record<string, Answer | Answer[]>, boolean][] = [
    ["stranger", OLGA, {}, true],
    ["friend", FRED, {}, false],
    ["requesting", OLGA, { list_friend_requests: ok([{ from_account: OLGA, from_handle: "olga", created_at: nowSecs() }]) }, false],
    ["own account", ME, {}, false],
  ];
  for (const [name, from, extra, shown] of cases) {
    const page = await open({ answers: answers(extra) });
    await page.waitForSelector('[data-layout="wide"] .rail');
    await page.click('.tab[data-tab="/(tabs)/settings"]');
    // The friends and requests are read once the account is known.
    await page.click('[data-screen="settings"] [data-action="friends"]');
    await page.waitForSelector(`[data-friend="${FRED}"]`);
    if (name === "requesting") await page.waitForSelector(`[data-request="${OLGA}"]`);
    await offer(page, `of-${name}`, from, [{ name: "photo.jpg", size: 2048 }, { name: "notes.md", size: 10 }, { name: "x.bin", size: 1 }], "someone");
    await page.click(`[data-overlay="incoming-popup"] [data-offer="of-${name}"] button.grow`);
    await page.waitForSelector('[data-screen="receive"]');
    assert.equal(await page.locator('[data-screen="receive"] [data-action="friend-request"]').count(), shown ? 1 : 0, name);
    if (shown) {
      assert.deepEqual(await page.locator('[data-screen="receive"] .kv .badge').allInnerTexts(), ["IMAGE", "TEXT", "FILE"]);
      await page.click('[data-screen="receive"] [data-action="friend-request"]');
      await page.waitForSelector('[data-screen="friend-add"]');
      assert.equal(await page.locator('[data-screen="friend-add"] input').first().inputValue(), OLGA);
    }
    await page.close();
  }
});

test("a send to an own device that fails offers that device's mailbox, one item per file in order", async () => {
  const metas: Record<string, unknown> = { "/tmp/a.txt": { fileId: "11".repeat(16), name: "a.txt", size: 3 }, "/tmp/b.txt": { fileId: "22".repeat(16), name: "b.txt", size: 4 } };
  const page = await open({
    answers: answers({
      read_file_meta: [ok(metas["/tmp/a.txt"]), ok(metas["/tmp/b.txt"])],
      create_send_session: fail("NotFound", "not found: the device is not reachable"),
      send_via_mailbox: [ok({ item_id: "m1" }), fail("Network", "network error: connection reset"), ok({ item_id: "m2" })],
    }),
    openDialog: ["/tmp/a.txt", "/tmp/b.txt"],
  });
  await page.waitForSelector('[data-layout="wide"] .rail');
  await page.click(".reach-centre");
  await page.click('[data-screen="compose"] [data-recipient]');
  await page.click(`[data-list="recipients"] [data-key="k2"], [data-list="recipients"] [data-key="${LAPTOP}"]`);
  await page.waitForSelector('[data-screen="compose"]');
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row >> nth=1');
  await page.click('[data-screen="files"] [data-action="send"]');
  await page.waitForSelector('[data-remedy="mailbox"]');
  assert.equal(await text(page, '[data-remedy="mailbox"]'), "ENCRYPTED FOR THAT DEVICE ONLY · ONE PARKED ITEM PER FILE Leave it in Laptop's mailbox");
  assert.ok(!(await calls(page)).includes("send_to_friend_via_mailbox"));
  // The second file fails: the retry leaves only that one, not the first again.
  await page.click('[data-remedy="mailbox"] [data-action="mailbox"]');
  await page.waitForSelector('[data-remedy="mailbox"] [data-error-note]');
  await page.click('[data-remedy="mailbox"] [data-action="mailbox"]');
  await page.waitForSelector('[data-screen="files"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "send_via_mailbox"), [
    { recipientDeviceId: LAPTOP, filePath: "/tmp/a.txt" },
    { recipientDeviceId: LAPTOP, filePath: "/tmp/b.txt" },
    { recipientDeviceId: LAPTOP, filePath: "/tmp/b.txt" },
  ]);
  const [left] = await dialogs(page);
  assert.deepEqual([left.title, left.message], ["Left in the mailbox", "It stays sealed on the server until that device claims it."]);
  await page.close();
});

test("with the window not in front, what is new is posted once; what was there at start, or came while in front, is not", async () => {
  const rec = (id: string, extra: Record<string, unknown>) => ({
    id,
    peer_device_id: "d".repeat(64),
    peer_display_name: "Fred's Laptop",
    direction: "receive",
    files: [{ name: `${id}.txt`, size: 3, bytes_done: 3 }],
    total_bytes: 3,
    status: "completed",
    started_at: nowSecs() - 5,
    ended_at: nowSecs(),
    ...extra,
  });
  const batch = (ids: string[]) => [
    { batch_ref: "b1", from_account: FRED, items: ids.map((id) => ({ item_id: id, from_account: FRED, size: 2048, expires_at: nowSecs() + 7200 })), batch_total: ids.length, pending_consent: true, group_id: null },
  ];
  const page = await open({
    answers: answers({
      // The first readings arrive while the window is not in front: what they hold was there before.
      list_transfer_history: [{ ok: true, value: [rec("r-old", {})], hold: true }, ok([rec("r-old", {})])],
      list_mailbox_batches: [{ ok: true, value: batch(["m-old"]), hold: true }, ok(batch(["m-old"]))],
      share_list: ok([]),
      os_notify: ok(),
    }),
  });
  await page.waitForSelector('[data-layout="wide"] .rail');
  await emit(page, "shell://focus", { focused: false });
  await waitForCall(page, "list_transfer_history");
  await release(page, "list_transfer_history");
  await waitForCall(page, "list_mailbox_batches");
  await release(page, "list_mailbox_batches");
  await page.click('.tab[data-tab="/(tabs)/activity"]');
  await page.waitForSelector('[data-list="history"] [data-key="r-old"]');
  await page.waitForSelector('[data-list="history"] [data-item="m-old"]');
  const posts = () => page.evaluate(() => (window as any).__fake.calls.filter((c: any) => c.cmd === "os_notify").map((c: any) => c.args));
  const setAnswer = (cmd: string, value: unknown) => page.evaluate(([c, v]) => ((window as any).__fake.answers[c] = { ok: true, value: v }), [cmd, value] as const);

  // In front: an offer is shown, not posted.
  await emit(page, "shell://focus", { focused: true });
  await offer(page, "of-front", FRED, [{ name: "a.txt", size: 5 }]);
  await page.waitForSelector('[data-overlay="incoming-popup"] [data-offer="of-front"]');
  await emit(page, "shell://focus", { focused: false });
  await offer(page, "of-1", FRED, [{ name: "a.txt", size: 1024 }, { name: "b.txt", size: 1024 }]);
  await offer(page, "of-1", FRED, [{ name: "a.txt", size: 1024 }, { name: "b.txt", size: 1024 }]);
  await setAnswer("list_transfer_history", [
    rec("r-old", {}),
    rec("r-new", {}),
    rec("r-fail", { status: "failed", failure_reason: "" }),
    rec("r-declined", { status: "declined", declined_by: "local" }),
    rec("r-sent", { direction: "send" }),
  ]);
  await emit(page, "onTransferHistoryChanged", null);
  await page.waitForSelector('[data-list="history"] [data-key="r-new"]');
  await setAnswer("list_mailbox_batches", batch(["m-old", "m-new"]));
  await emit(page, "onMailboxNotify", { item_id: "m-new", from_account: FRED, size_bytes: 2048 });
  await page.waitForSelector('[data-list="history"] [data-item="m-new"]');
  await page.waitForFunction(() => (window as any).__fake.calls.filter((c: any) => c.cmd === "os_notify").length >= 4);
  // Back in front: nothing more is posted.
  await emit(page, "shell://focus", { focused: true });
  await offer(page, "of-2", FRED, [{ name: "c.txt", size: 5 }]);
  await page.waitForSelector('[data-overlay="incoming-popup"] [data-offer="of-2"], [data-offer="of-2"]');
  await waitForCall(page, "os_notify");
  assert.deepEqual(await posts(), [
    { kind: "offer", tag: "offer:of-1", title: "fred", body: "Wants to send 2 files · 2 KB" },
    { kind: "transfer-done", tag: "transfer:r-new", title: "Received from Fred's Laptop", body: "1 file · 3 B" },
    { kind: "transfer-failed", tag: "transfer:r-fail", title: "Transfer from Fred's Laptop failed", body: "It stopped before everything arrived." },
    { kind: "mailbox", tag: "mailbox:m-new", title: "New file waiting", body: "From @fred · 2 KB" },
  ]);
  await page.close();
});
