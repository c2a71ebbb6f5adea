import assert from "node:assert/strict";
import { test } from "node:test";
import { applyFileCompleted, applyOfferStatus, applyProgress, createTransfer, historyRow, missedAfterDismiss, offerRow, publishActive, rememberOffer } from "../../src/backend/transfers";

const row = () =>
  createTransfer({
    id: "s1",
    direction: "sent",
    peer: "Ana",
    peerDeviceId: "d",
    state: "pending",
    items: [
      { key: "f1", name: "a.txt", size: 100 },
      { key: "f2", name: "b.txt", size: 50 },
    ],
    cancellable: true,
    pausable: true,
  });

test("progress never goes back and completion follows every file", () => {
  let r = applyProgress(row(), "f1", 60, 1000);
  assert.deepEqual([r.state, r.doneBytes, r.bytesPerSec, r.items[0].status], ["running", 60, 1000, "transferring"]);
  r = applyProgress(r, "f1", 20, 0);
  assert.deepEqual([r.doneBytes, r.bytesPerSec], [60, null]);
  r = applyProgress(r, "f2", 10);
  assert.equal(r.doneBytes, 70);
  r = applyFileCompleted(r, "f1");
  assert.deepEqual([r.state, r.doneBytes], ["running", 110]);
  r = applyFileCompleted(r, "f2");
  assert.deepEqual([r.state, r.doneBytes], ["complete", 150]);
  assert.equal("offsets" in publishActive([r])[0], false);
});

test("offer statuses", () => {
  const cases: [string, string, string | null][] = [
    ["pending", "pending", null],
    ["accepted", "running", null],
    ["declined", "failed", "They declined this transfer."],
    ["receiver_unreachable", "failed", "They can't be reached right now — their device may be off or on another network."],
    ["expired", "failed", "This offer expired before it was answered."],
    ["cancelled", "failed", "This transfer was cancelled before they answered."],
    ["exploded", "failed", "This transfer did not go through."],
  ];
  for (const [status, state, error] of cases) {
    const r = applyOfferStatus(row(), status);
    assert.deepEqual([r.state, r.error], [state, error], status);
  }
});

test("history rows and peer names", () => {
  const names = { roster: [{ deviceKey: "k", deviceId: "dev1", name: "Laptop" }], friends: [{ account_id: "acc1", handle: "sam" }] };
  const h = historyRow(
    {
      id: "t1",
      peer_device_id: "dev1",
      direction: "send",
      files: [{ name: "a", size: 10, bytes_done: 10 }, { name: "b", size: 10, bytes_done: 3 }],
      total_bytes: 2048,
      status: "cancelled",
      started_at: 100,
      ended_at: 90,
      path_class: "server-p2p",
    },
    names,
  );
  assert.deepEqual(
    [h.direction, h.peer, h.summary, h.durationSecs, h.tier, h.ok, h.cancelledBy, h.files.map((f) => f.status)],
    ["sent", "Laptop", "2 files · 2 KB", 0, "P2P", false, "unknown", ["done", "queued"]],
  );
  const peer = (r: object) => historyRow({ id: "x", ...r }, names).peer;
  assert.equal(peer({ peer_display_name: "Named", peer_device_id: "dev1" }), "Named");
  assert.equal(peer({ peer_account_id: "acc1", peer_device_id: "zzzzzzzzzz" }), "sam");
  assert.equal(peer({ peer_device_id: "0123456789" }), "01234567…");
  assert.equal(peer({ peer_device_id: "", peer_account_id: "abcdefghij" }), "abcdefgh…");
  assert.equal(peer({}), "A device");
  assert.equal(historyRow({ id: "y", direction: "recv", status: "completed", started_at: 10, ended_at: 25 }, names).durationSecs, 15);
  assert.equal(offerRow({ offer_id: "o", from_account: "abcdefghijk" }).peer, "abcdefgh…");
});

test("missed offers: only remembered ones, expired or cancelled, the twenty newest", () => {
  const o = (i: number, size = 0) => offerRow({ offer_id: `o${i}`, from_display_name: "Ana", files: [{ name: "a", size: 2 }, { name: "b", size: 3 }], total_size: size });
  let remembered: ReturnType<typeof offerRow>[] = [];
  for (let i = 0; i < 21; i++) remembered = rememberOffer(remembered, o(i));
  remembered = rememberOffer(remembered, o(5, 9));
  assert.deepEqual([remembered.length, remembered[0].id, remembered.at(-1)?.id], [20, "o1", "o5"]);
  // The oldest was forgotten: its dismissal leaves nothing. A total of 0 falls back on the files' sizes.
  assert.deepEqual(missedAfterDismiss([], remembered, "o0", "expired", 1), []);
  assert.deepEqual(missedAfterDismiss([], remembered, "o2", "settled", 1), []);
  assert.deepEqual(missedAfterDismiss([], remembered, "o2", "cancelled", 7), [{ id: "o2", peer: "Ana", fileCount: 2, totalBytes: 5, reason: "cancelled", at: 7 }]);
  assert.equal(missedAfterDismiss([], remembered, "o5", "expired", 1)[0].totalBytes, 9);
  let missed: ReturnType<typeof missedAfterDismiss> = [];
  for (let i = 1; i < 21; i++) missed = missedAfterDismiss(missed, remembered, `o${i}`, "expired", i);
  missed = missedAfterDismiss(missed, rememberOffer(remembered, o(21)), "o21", "expired", 21);
  assert.deepEqual([missed.length, missed[0].id, missed.at(-1)?.id], [20, "o2", "o21"]);
  // Dismissed again: one record, the newest.
  missed = missedAfterDismiss(missed, remembered, "o3", "cancelled", 99);
  assert.deepEqual([missed.length, missed.filter((m) => m.id === "o3").length, missed.at(-1)?.reason], [20, 1, "cancelled"]);
});
