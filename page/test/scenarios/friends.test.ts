// The friends, groups and mailbox screens in headless Chromium against the
// scripted bridge: the sync line, requests, blocks of this session, a
// friend's privacy switches, the group editor and a group send.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, calls, NARROW, open, release, shot, waitForCall, WIDE, type Answer } from "./harness";

const ok = (value: unknown = null): Answer => ({ ok: true, value });
const fail = (code: string, message: string): Answer => ({ ok: false, error: { code, message } });
const SELF_DEVICE = "a".repeat(64);
const LAPTOP = "c".repeat(64);
const ME = "b".repeat(64);
const FRED = "f".repeat(64);
const STRANGER = "e".repeat(64);
const GID = "0123456789abcdef";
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

async function friendsScreen(page: Page): Promise<void> {
  await page.click('.tab[data-tab="/(tabs)/settings"]');
  await page.click('[data-screen="settings"] [data-action="friends"]');
  await page.waitForSelector('[data-screen="friends"]');
}

const text = async (page: Page, selector: string) => (await page.locator(selector).first().innerText()).replace(/\s+/g, " ").trim();
/** A screenshot once the stack's slide has ended. */
async function still(page: Page, name: string): Promise<void> {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
  await shot(page, name);
}

const dialogs = (page: Page): Promise<{ title: string; message: string }[]> => page.evaluate(() => (window as any).__fake.dialogs);

test("the sync line at 0, 10 and 20 minutes after the last reconcile", async () => {
  const rows: [number, string | null][] = [
    [0, "Not synced yet — showing your last known list."],
    [nowSecs() - 600, null],
    [nowSecs() - 1200, "Saved list — last synced 20 min ago."],
  ];
  for (const [at, line] of rows) {
    const base = answersFor({ account: true });
    const status = { ...((base.server_link_status as { value: Record<string, unknown> }).value), last_friend_reconcile_secs: at };
    const page = await open({ answers: answers({ server_link_status: ok(status) }) });
    await friendsScreen(page);
    await page.waitForSelector('[data-list="friends"] [data-friend]');
    assert.equal(await text(page, '[data-screen="friends"] .head'), "1 FRIENDS · 0 REQUESTS Friends");
    if (line === null) assert.equal(await page.locator('[data-note="sync"]').count(), 0);
    else assert.equal(await text(page, '[data-note="sync"]'), line);
    await page.close();
  }
});

test("a request is accepted through respond_friend_request and the lists refresh", async () => {
  const page = await open({
    answers: answers({
      list_friend_requests: [ok([{ from_account: STRANGER, from_handle: "olga", created_at: nowSecs() - 120 }]), ok([])],
      respond_friend_request: ok(),
    }),
  });
  await friendsScreen(page);
  const row = page.locator(`[data-request="${STRANGER}"]`);
  await row.waitFor();
  assert.equal(await text(page, `[data-request="${STRANGER}"] .grow`), "olga sent 2m ago");
  const before = (await calls(page)).filter((c) => c === "list_friend_requests").length;
  await row.locator('[data-action="accept"]').click();
  await waitForCall(page, "respond_friend_request");
  assert.deepEqual(await callArgs(page, "respond_friend_request"), [{ accountId: STRANGER, accept: true }]);
  await page.waitForFunction((n) => (window as any).__fake.calls.filter((c: any) => c.cmd === "list_friend_requests").length > n, before);
  await row.waitFor({ state: "detached" });
  await page.close();
});

test("a block shows under BLOCKED THIS SESSION until the page is reloaded", async () => {
  const page = await open({ answers: answers({ block_user: ok(), unblock_user: fail("Network", "network error: down") }) });
  await friendsScreen(page);
  await page.click(`[data-friend="${FRED}"]`);
  await page.waitForSelector('[data-screen="friend"]');
  await page.click('[data-screen="friend"] [data-action="block"]');
  await page.waitForSelector('[data-screen="friends"] [data-list="blocked"]');
  const [confirm] = await dialogs(page);
  assert.equal(confirm.title, "Block");
  assert.equal(confirm.message, "fred will be unfriended and cannot contact you again. Undo is in Settings · Friends, and only until the app restarts.");
  assert.deepEqual(await callArgs(page, "block_user"), [{ accountId: FRED }]);
  assert.match(await text(page, '[data-screen="friends"]'), /BLOCKED THIS SESSION Only blocks made here since the app started can be listed\./);
  assert.equal(await text(page, `[data-blocked="${FRED}"] .grow`), "fred Blocked");
  // A failed unblock keeps the row and says why.
  await page.click(`[data-blocked="${FRED}"] [data-action="unblock"]`);
  await page.waitForFunction(() => (window as any).__fake.dialogs.length === 2);
  const failed = (await dialogs(page))[1];
  assert.equal(failed.title, "Could not unblock");
  assert.match(failed.message, /^fred: /);
  await page.waitForSelector(`[data-blocked="${FRED}"]`);
  await page.reload();
  await page.waitForSelector('[data-layout="wide"] .rail');
  await friendsScreen(page);
  await page.waitForSelector(`[data-friend="${FRED}"]`);
  assert.equal(await page.locator('[data-list="blocked"]').count(), 0);
  await page.close();
});

test("the privacy switches save the chosen devices, with the three summaries", async () => {
  const page = await open({ answers: answers({ get_friend_device_acl: ok([LAPTOP, "not-mine"]), set_friend_device_acl: ok() }) });
  await friendsScreen(page);
  await page.click(`[data-friend="${FRED}"]`);
  await page.click('[data-action="privacy"]');
  await page.waitForSelector('[data-note="summary"]');
  const summary = () => text(page, '[data-note="summary"]');
  assert.equal(await summary(), "1 selected — fred sees only these devices and can pick one as the target. Unselect all to keep every device private.");
  assert.equal(await text(page, `[data-device="${SELF_DEVICE}"]`), "Show Desk to fred (this device)");
  await page.click(`[data-device="${SELF_DEVICE}"] input`);
  assert.equal(await summary(), "All 2 selected — fred sees every device on your account and can pick any one as the target. Unselect the devices they should not see.");
  await page.click('[data-action="save-visibility"]');
  await page.waitForSelector('[data-note="saved"]');
  await page.click(`[data-device="${SELF_DEVICE}"] input`);
  await page.click(`[data-device="${LAPTOP}"] input`);
  assert.equal(
    await summary(),
    "Nothing selected — fred sees none of your devices. You choose where the file lands when you accept. Select devices to let them pick a target directly.",
  );
  await page.click('[data-action="save-visibility"]');
  await page.waitForFunction(() => (window as any).__fake.calls.filter((c: any) => c.cmd === "set_friend_device_acl").length === 2);
  assert.deepEqual(await callArgs(page, "set_friend_device_acl"), [
    { accountId: FRED, deviceIds: [SELF_DEVICE, LAPTOP] },
    { accountId: FRED, deviceIds: [] },
  ]);
  await page.close();
});

test("a failed auto-accept switch flips back and says so", async () => {
  const page = await open({ answers: answers({ get_friend_device_acl: ok([]), set_friend_auto_accept: fail("Network", "network error: down") }) });
  await friendsScreen(page);
  await page.click(`[data-friend="${FRED}"]`);
  await page.click('[data-action="privacy"]');
  const box = page.locator('[data-switch="auto-accept"] input');
  await box.click();
  await page.waitForSelector('[data-note="auto-failed"]');
  assert.equal(await text(page, '[data-note="auto-failed"]'), "Could not change auto-accept.");
  assert.equal(await box.isChecked(), false);
  assert.deepEqual(await callArgs(page, "set_friend_auto_accept"), [{ accountId: FRED, autoAccept: true }]);
  await page.close();
});

const GROUP = { group_id: GID, name: "Trip", member_account_ids: [ME, FRED, STRANGER], owner: ME, created_at: 1 };

async function groupScreen(page: Page): Promise<void> {
  await page.click('.tab[data-tab="/(tabs)/groups"]');
  await page.click(`[data-group="${GID}"]`);
  await page.waitForSelector('[data-screen="group"]');
}

test("the editor refuses an empty name and keeps a member who is not a friend", async () => {
  const page = await open({ answers: answers({ list_groups: ok([GROUP]), refresh_groups: ok([GROUP]), update_group: ok() }) });
  await page.click('.tab[data-tab="/(tabs)/groups"]');
  await page.waitForSelector(`[data-group="${GID}"]`);
  assert.equal(await text(page, `[data-group="${GID}"]`), "Trip 3 members · you own this");
  await page.click(`[data-group="${GID}"]`);
  assert.equal(await text(page, '[data-screen="group"] .head'), "3 MEMBERS · YOU OWN THIS Trip");
  assert.deepEqual(await page.locator('[data-list="members"] .name').allTextContents(), ["You", "@fred", "eeeeeeeeee…"]);
  await page.click('[data-action="edit"]');
  await page.waitForSelector('[data-screen="group-edit"]');
  assert.equal(await text(page, '[data-note="strangers"]'), "1 member is not on your friend list. They stay in the group — saving will not remove them.");
  assert.match(await text(page, '[data-screen="group-edit"]'), /FRIENDS · 2 SELECTED/);
  await page.fill('[data-screen="group-edit"] input.field', "   ");
  await page.click('[data-action="save"]');
  assert.equal(await text(page, '[data-note="error"]'), "Give the group a name.");
  assert.ok(!(await calls(page)).includes("update_group"));
  await page.fill('[data-screen="group-edit"] input.field', " Trip 2 ");
  await page.click('[data-action="save"]');
  await page.waitForSelector('[data-screen="group"]');
  assert.deepEqual(await callArgs(page, "update_group"), [{ groupId: GID, name: "Trip 2", memberAccountIds: [FRED, STRANGER] }]);
  await page.close();
});

test("a group send of two shows one sending and one skipped", async () => {
  const meta = { kind: null, fileId: "ab".repeat(16), name: "a.txt", size: 3, mimeType: "text/plain", merkleRoot: "cd".repeat(32), blockHashes: [], blockSize: 4096, sha256: "01".repeat(32) };
  const page = await open({
    answers: answers({
      list_groups: ok([GROUP]),
      refresh_groups: ok([GROUP]),
      read_file_meta: ok(meta),
      send_to_group: ok({
        group_id: GID,
        outcomes: [
          { account_id: FRED, lane: "live", detail: "offer-1" },
          { account_id: STRANGER, lane: "skipped", detail: "not a friend" },
        ],
      }),
    }),
    openDialog: ["/tmp/a.txt"],
  });
  await groupScreen(page);
  await page.click('[data-action="send-files"]');
  await page.waitForSelector('[data-note="send-summary"]');
  assert.equal(await text(page, '[data-note="send-summary"]'), "1 sending now · 1 skipped — not your friend");
  assert.deepEqual(await callArgs(page, "send_to_group"), [{ groupId: GID, files: [meta], paths: [{ fileId: meta.fileId, path: "/tmp/a.txt" }] }]);
  await page.close();
});

test("an accepted offer's progress screen follows the session that brings its files, to the end", async () => {
  const page = await open({ answers: answers({ respond_transfer_offer: [{ ok: true, value: null, hold: true }, ok()], list_transfer_history: ok([]) }) });
  await page.waitForSelector('[data-layout="wide"] .rail');
  const emit = (name: string, payload: unknown) => page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);
  const offer = (id: string, files: { name: string; size: number }[]) =>
    emit("onIncomingOffer", { offer_id: id, from_display_name: "fred", from_account: FRED, total_size: files.reduce((n, f) => n + f.size, 0), files, group_id: null });
  const session = (id: string, files: [string, string, number][]) =>
    emit("onIncomingSession", {
      session: { sessionId: id, senderDeviceId: "d".repeat(64), senderName: "Fred's Laptop", state: "Active" },
      files: files.map(([fileId, name, size]) => ({ fileId, name, size })),
      committed_offsets: {},
    });
  const caption = () => text(page, '[data-screen="progress"] .head');
  const popup = page.locator('[data-overlay="incoming-popup"]');

  // The sender may start before the answer returns here: the session still belongs to the offer.
  await offer("of-1", [{ name: "a.txt", size: 5 }]);
  await popup.locator('[data-offer="of-1"] [data-action="accept"]').click();
  await waitForCall(page, "respond_transfer_offer");
  await session("s-1", [["f1", "a.txt", 5]]);
  await release(page, "respond_transfer_offer");
  await page.waitForSelector('[data-screen="progress"][data-state="running"]');
  assert.match(await caption(), /^TRANSFERRING FROM FRED'S LAPTOP/);
  assert.equal(await page.locator('[data-bar="active-transfer"]').count(), 0);
  await emit("onIncomingFileCompleted", { sessionId: "s-1", fileId: "f1", savedPath: "/tmp/a.txt" });
  await page.waitForSelector('[data-screen="progress"][data-state="complete"]');
  await page.click('[data-screen="progress"] button.primary');

  // Answered first: the screen waits; a session of other files, or of the
  // files of an offer already followed, is not this offer's.
  await offer("of-2", [{ name: "b.txt", size: 7 }, { name: "c.txt", size: 9 }]);
  await popup.locator('[data-offer="of-2"] [data-action="accept"]').click();
  await page.waitForSelector('[data-screen="progress"]');
  await session("s-other", [["f9", "a.txt", 5]]);
  await session("s-short", [["f8", "b.txt", 7]]);
  await page.waitForFunction(() => document.querySelector('[data-bar="active-transfer"]') !== null);
  assert.equal(await caption(), "NO TRANSFER RUNNING Finished transfers are in Activity.");
  await session("s-2", [["f3", "c.txt", 9], ["f2", "b.txt", 7]]);
  await page.waitForSelector('[data-screen="progress"][data-state="running"]');
  assert.match(await text(page, '[data-screen="progress"]'), /ITEMS c\.txt 9 B QUEUED b\.txt 7 B QUEUED/);
  await emit("onIncomingProgress", { sessionId: "s-2", fileId: "f3", committed_offset: 9, total_size: 9, bytesPerSec: 0 });
  await emit("onIncomingFileCompleted", { sessionId: "s-2", fileId: "f3", savedPath: "/tmp/c.txt" });
  await emit("onIncomingFileCompleted", { sessionId: "s-2", fileId: "f2", savedPath: "/tmp/b.txt" });
  await page.waitForSelector('[data-screen="progress"][data-state="complete"]');
  assert.equal(await caption(), "TRANSFER COMPLETE Done");
  assert.deepEqual(await callArgs(page, "respond_transfer_offer"), [
    { offerId: "of-1", accept: true },
    { offerId: "of-2", accept: true },
  ]);
  await page.close();
});

test("each Accept is answered: a second card's press while the first answer runs, and a refusal said in words", async () => {
  const page = await open({
    answers: answers({
      respond_transfer_offer: [
        { ok: true, value: null, hold: true },
        { ok: false, error: { code: "InvalidArgument", message: "offer not found: offer_not_found [E-5901]", errorCode: "E-5901" } },
      ],
      list_transfer_history: ok([]),
    }),
  });
  await page.waitForSelector('[data-layout="wide"] .rail');
  const emit = (name: string, payload: unknown) => page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);
  for (const id of ["of-1", "of-2"])
    await emit("onIncomingOffer", { offer_id: id, from_display_name: "fred", from_account: FRED, total_size: 5, files: [{ name: `${id}.txt`, size: 5 }], group_id: null });
  const popup = page.locator('[data-overlay="incoming-popup"]');
  await popup.locator('[data-offer="of-1"] [data-action="accept"]').click();
  await waitForCall(page, "respond_transfer_offer");
  // The first answer still runs: the other card's press goes through all the same.
  await popup.locator('[data-offer="of-2"] [data-action="accept"]').click();
  await page.waitForFunction(() => (window as any).__fake.calls.filter((c: any) => c.cmd === "respond_transfer_offer").length === 2);
  await popup.locator("[data-error-note]").waitFor();
  assert.match(await text(page, '[data-overlay="incoming-popup"] [data-error-note]'), /^This transfer request is no longer available\. E-5901/);
  assert.equal(await popup.locator('[data-offer="of-2"]').count(), 1, "a refused answer keeps its card");
  await release(page, "respond_transfer_offer");
  assert.deepEqual(await callArgs(page, "respond_transfer_offer"), [
    { offerId: "of-1", accept: true },
    { offerId: "of-2", accept: true },
  ]);
  await page.close();
});

test("a sent offer's progress screen stays on it once its session starts under another id", async () => {
  const meta = { fileId: "cd".repeat(16), name: "b.txt", size: 8 };
  const page = await open({
    answers: answers({
      read_file_meta: ok(meta),
      list_friend_devices: ok([{ device_id: "d".repeat(64), device_name: "Fred's Laptop", form: "laptop" }]),
      create_transfer_offer_to_device: ok({ offer_id: "of-s", status: "pending" }),
      list_transfer_history: ok([]),
    }),
    openDialog: ["/tmp/b.txt"],
  });
  await friendsScreen(page);
  await page.click(`[data-friend="${FRED}"]`);
  await page.click('[data-screen="friend"] [data-action="send"]');
  await page.waitForSelector('[data-screen="compose"]');
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-screen="files"] [data-action="send"]');
  await page.waitForSelector('[data-screen="progress"][data-state="pending"]');
  const emit = (name: string, payload: unknown) => page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);
  await emit("onOfferStatus", { offer_id: "of-s", status: "accepted" });
  await emit("onOfferSessionStarted", { offer_id: "of-s", session_id: "s-s" });
  await emit("onProgress", { sessionId: "s-s", fileId: meta.fileId, committed_offset: 4, bytesPerSec: 0 });
  await page.waitForFunction(() => document.querySelector('[data-screen="progress"] [data-rate]')?.textContent?.includes("50%"));
  assert.equal(await page.locator('[data-bar="active-transfer"]').count(), 0);
  await emit("onFileCompleted", { sessionId: "s-s", fileId: meta.fileId });
  await page.waitForSelector('[data-screen="progress"][data-state="complete"]');
  assert.equal(await text(page, '[data-screen="progress"] .head'), "TRANSFER COMPLETE Done");
  await page.close();
});

test("a waiting offer is stopped from its card; one nobody answered is offered to their mailbox", async () => {
  const meta = { fileId: "cd".repeat(16), name: "b.txt", size: 8 };
  const page = await open({
    answers: answers({
      read_file_meta: ok(meta),
      list_friend_devices: ok([{ device_id: "d".repeat(64), device_name: "Fred's Laptop", form: "laptop" }]),
      create_transfer_offer_to_device: [ok({ offer_id: "of-a", status: "pending" }), ok({ offer_id: "of-b", status: "pending" })],
      cancel_transfer_offer: ok(),
      retry_offer_send: [fail("InvalidArgument", "invalid argument: no pending send for offer of-b"), ok()],
      send_offer_files_via_mailbox: ok(),
      list_transfer_history: ok([]),
    }),
    openDialog: ["/tmp/b.txt"],
  });
  const send = async () => {
    await friendsScreen(page);
    await page.click(`[data-friend="${FRED}"]`);
    await page.click('[data-screen="friend"] [data-action="send"]');
    await page.waitForSelector('[data-screen="compose"]');
    await page.click('[data-screen="compose"] >> text=Files');
    await page.waitForSelector('[data-list="files"] .list-row');
    await page.click('[data-screen="files"] [data-action="send"]');
    await page.waitForSelector('[data-screen="progress"][data-state="pending"]');
  };
  await send();
  const screen = '[data-screen="progress"]';
  assert.match(await text(page, screen), /Waiting for fred to accept\. If they never answer, it ends on its own\./);
  assert.doesNotMatch(await text(page, screen), /no way to stop it/);
  await page.click(`${screen} [data-action="cancel-offer"]`);
  await waitForCall(page, "cancel_transfer_offer");
  assert.deepEqual((await callArgs(page, "cancel_transfer_offer")).at(-1), { offerId: "of-a" });
  const [asked] = await dialogs(page);
  assert.deepEqual([asked.title, asked.message], ["Cancel transfer?", "Nothing has been sent yet. Their device is told as soon as it can be reached."]);
  await page.waitForSelector(screen, { state: "detached" });

  await send();
  const emit = (name: string, payload: unknown) => page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);
  await emit("onOfferStatus", { offer_id: "of-b", status: "receiver_unreachable" });
  await emit("onTransferFallbackAvailable", { offer_id: "of-b", session_id: "", peer_account: FRED });
  const prompt = '[data-overlay="delivery-failed"]';
  await page.waitForSelector(prompt);
  assert.match(
    await text(page, prompt),
    /^COULD NOT DELIVER DIRECTLY Try again, or leave it in their mailbox\? We could not reach fred on any live path\. The mailbox keeps the files sealed on the server until they pick them up\./,
  );
  for (const [action, label] of [["retry", "Try again"], ["mailbox", "Leave it in their mailbox"], ["not-now", "Not now"]])
    assert.equal(await text(page, `${prompt} [data-action="${action}"]`), label);
  await still(page, "delivery-failed-wide");
  // A refusal shows in words and keeps the prompt.
  await page.click(`${prompt} [data-action="retry"]`);
  await page.waitForSelector(`${prompt} [data-error-note]`);
  await page.click(`${prompt} [data-action="mailbox"]`);
  await page.waitForSelector(prompt, { state: "detached" });
  const names = await calls(page);
  assert.ok(names.lastIndexOf("cancel_transfer_offer") > names.lastIndexOf("send_offer_files_via_mailbox"), "the offer is withdrawn once its files are in the mailbox");
  assert.deepEqual(await callArgs(page, "send_offer_files_via_mailbox"), [{ offerId: "of-b" }]);
  const left = (await dialogs(page)).at(-1)!;
  assert.deepEqual([left.title, left.message], ["Left in the mailbox", "It stays sealed on the server until fred picks it up."]);
  await page.close();
});

test("a group's offer is answered on its screen alone, and its mailbox item declined unopened", async () => {
  const item = (id: string) => ({ item_id: id, from_account: FRED, size: 2048, expires_at: nowSecs() + 7200 });
  const page = await open({
    answers: answers({
      list_groups: ok([GROUP]),
      refresh_groups: ok([GROUP]),
      share_list: ok([]),
      list_mailbox_batches: [
        ok([{ batch_ref: `g:${GID}:00ff`, from_account: FRED, items: [item("m1"), item("m2")], batch_total: 2, pending_consent: true, group_id: GID }]),
        ok([{ batch_ref: `g:${GID}:00ff`, from_account: FRED, items: [item("m2")], batch_total: 2, pending_consent: true, group_id: GID }]),
      ],
      respond_transfer_offer: ok(),
      decline_mailbox_batch: [fail("Network", "network error: down"), ok()],
    }),
  });
  const offer = (id: string, from: string) =>
    page.evaluate(
      ([id, gid, from]) =>
        (window as any).__pellunEvent("onIncomingOffer", { offer_id: id, from_display_name: "fred", from_account: from, total_size: 5, files: [{ name: "a.txt", size: 5 }], group_id: gid }),
      [id, GID, from] as const,
    );
  await page.waitForSelector('[data-layout="wide"] .rail');
  // From a member: it waits in the room. From someone the group does not list: it is no room's.
  await offer("of-room", FRED);
  await offer("of-loose", "9".repeat(64));
  const popup = page.locator('[data-overlay="incoming-popup"]');
  await popup.waitFor();
  assert.match((await popup.textContent()) ?? "", /Someone is sending you files/);
  assert.equal(await popup.locator("[data-offer]").count(), 1);
  assert.equal(await popup.locator('[data-offer="of-loose"]').count(), 1);
  await popup.locator("button", { hasText: /^Not now/ }).click();
  await groupScreen(page);
  const row = page.locator('[data-screen="group"] [data-offer="of-room"]');
  await row.waitFor();
  assert.equal(await page.locator('[data-screen="group"] [data-offer="of-loose"]').count(), 0);
  await row.locator('[data-action="accept"]').click();
  await page.waitForSelector('[data-screen="progress"]');
  assert.deepEqual(await callArgs(page, "respond_transfer_offer"), [{ offerId: "of-room", accept: true }]);
  await page.click('[data-nav="back"]');
  await page.waitForSelector('[data-screen="group"] [data-list="room-mailbox"] [data-item="m1"]');
  assert.equal(await page.locator('[data-screen="group"] [data-offer="of-room"]').count(), 0);

  // A failed decline stays on the item and says so; the next one goes back, the item gone.
  await page.click('[data-list="room-mailbox"] [data-item="m1"]');
  await page.waitForSelector('[data-screen="activity-detail"][data-kind="mailbox"]');
  assert.match(await text(page, '[data-screen="activity-detail"]'), /^WAITING FROM @FRED @fred expires in 2h · not downloaded yet/);
  await page.click('[data-screen="activity-detail"] [data-action="decline"]');
  await page.waitForFunction(() => (window as any).__fake.dialogs.length === 2);
  const [confirm, failed] = await dialogs(page);
  assert.deepEqual([confirm.title, confirm.message], ["Decline this delivery?", "It is deleted from the server unopened. This cannot be undone."]);
  assert.equal(failed.title, "Decline failed");
  assert.ok(await page.locator('[data-screen="activity-detail"][data-item="m1"]').isVisible());
  await page.click('[data-screen="activity-detail"] [data-action="decline"]');
  await page.waitForSelector('[data-screen="group"] [data-list="room-mailbox"] [data-item="m2"]');
  await page.waitForSelector('[data-list="room-mailbox"] [data-item="m1"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "decline_mailbox_batch"), [{ itemIds: ["m1"] }, { itemIds: ["m1"] }]);
  await page.close();
});

test("a friend offline who shows no device is told what to ask and left the files in their mailbox from the send flow", async () => {
  const meta = { fileId: "ab".repeat(16), name: "a.txt", size: 3 };
  const page = await open({
    answers: answers({
      read_file_meta: ok(meta),
      send_to_friend: fail("NotFound", "not found: no device of this account is reachable"),
      send_to_friend_via_mailbox: ok(null),
    }),
    openDialog: ["/tmp/a.txt"],
  });
  await friendsScreen(page);
  await page.click(`[data-friend="${FRED}"]`);
  await page.click('[data-screen="friend"] [data-action="send"]');
  await page.waitForSelector('[data-screen="compose"]');
  await page.click('[data-screen="compose"] >> text=Files');
  await page.waitForSelector('[data-list="files"] .list-row');
  await page.click('[data-screen="files"] [data-action="send"]');
  await page.waitForSelector('[data-remedy="mailbox"]');
  assert.match(
    await text(page, '[data-screen="files"]'),
    /fred is not online to accept it, and shows you none of their devices\. Ask them to open Pellun and send again, or leave it in their mailbox now\./,
  );
  assert.equal(await text(page, '[data-remedy="mailbox"]'), "ENCRYPTED FOR THEM ONLY · THE SERVER CANNOT READ IT Send to their mailbox");
  await page.click('[data-remedy="mailbox"] [data-action="mailbox"]');
  await page.waitForSelector('[data-screen="files"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "send_to_friend_via_mailbox"), [{ accountId: FRED, files: [meta], paths: [{ fileId: meta.fileId, path: "/tmp/a.txt" }], targetDeviceId: null }]);
  const [left] = await dialogs(page);
  assert.deepEqual([left.title, left.message], ["Left in the mailbox", "It stays sealed on the server until that device claims it."]);
  await page.close();
});

test("the friends and groups screens at rail and narrow widths", async () => {
  const mailbox = [
    { batch_ref: `g:${GID}:00ff`, from_account: FRED, items: [{ item_id: "m1", from_account: FRED, size: 2048, expires_at: nowSecs() + 7200 }], batch_total: 1, pending_consent: true, group_id: GID },
  ];
  for (const [name, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const page = await open(
      {
        answers: answers({
          list_groups: ok([GROUP]),
          refresh_groups: ok([GROUP]),
          list_friend_requests: ok([{ from_account: STRANGER, from_handle: "olga", created_at: nowSecs() - 3600 }]),
          list_mailbox_batches: ok(mailbox),
          share_list: ok([]),
        }),
      },
      viewport,
    );
    await page.waitForSelector(`[data-layout="${name}"]`);
    await friendsScreen(page);
    await page.waitForSelector(`[data-request="${STRANGER}"]`);
    await still(page, `friends-${name}`);
    await page.click(`[data-friend="${FRED}"]`);
    await page.waitForSelector('[data-screen="friend"]');
    await still(page, `friend-${name}`);
    await page.click('[data-nav="home"]');
    await page.evaluate(
      ([gid, from]) =>
        (window as any).__pellunEvent("onIncomingOffer", { offer_id: "of-1", from_display_name: "fred", from_account: from, total_size: 4096, files: [{ name: "a.txt", size: 4096 }], group_id: gid }),
      [GID, FRED] as const,
    );
    await groupScreen(page);
    await page.waitForSelector('[data-list="room-mailbox"] [data-item="m1"]');
    assert.equal(await text(page, '[data-offer="of-1"] .grow'), "1 file · 4 KB From fred · waiting for you");
    assert.match(await text(page, '[data-item="m1"]'), /^2 KB From @fred · expires in 2h$/);
    await still(page, `group-${name}`);
    await page.click('[data-action="edit"]');
    await page.waitForSelector('[data-screen="group-edit"]');
    await still(page, `group-edit-${name}`);
    await page.close();
  }
});
