import assert from "node:assert/strict";
import { test } from "node:test";
import type { DeviceRow } from "../../src/backend/devices";
import { feedFromEvent } from "../../src/backend/feed";
import { shareUrl, targetOf } from "../../src/backend/nearby-actions";
import { historyRow } from "../../src/backend/transfers";
import { historyMatches, historySummary, isPureLink } from "../../src/screens/activity";
import { expiryText, fingerprintText, personMark } from "../../src/screens/common";
import { applyPairingEvent, type PairingEntry } from "../../src/screens/pairing";
import { applyControlEvent, NO_CONTROLS } from "../../src/screens/progress";
import { codeState } from "../../src/screens/quick-share";
import { fileKind, linkText } from "../../src/screens/send";
import { reachLayout } from "../../src/screens/reach-map";
import { cleanName } from "../../src/screens/receive";

test("reach map: outermost ring first, inner rings on the mid-angles, the rest counted", () => {
  const thirteen = reachLayout(13);
  assert.deepEqual(
    [0, 1, 2].map((ring) => thirteen.placed.filter((p) => p.ring === ring).length),
    [5, 4, 3],
  );
  assert.equal(thirteen.more, 1);
  const angles = (n: number, ring: number) => reachLayout(n).placed.filter((p) => p.ring === ring).map((p) => Math.round(p.angle));
  assert.deepEqual(angles(5, 0), [0, 72, 144, 216, 288]);
  // Fewer devices than slots spread evenly over the ring.
  assert.deepEqual(angles(2, 0), [0, 180]);
  // The middle ring starts half an outer step round.
  assert.deepEqual(angles(7, 1), [36, 216]);
  assert.deepEqual(angles(0, 0), []);
  const first = thirteen.placed[0];
  assert.deepEqual([Math.round(first.x), Math.round(first.y)], [100, 12]);
});

test("pairing entries: words add or refresh an entry, later events move only known ones", () => {
  const sas = (id: string, words: string[]) => ({ type: "pairing-sas", pairingId: id, deviceId: "d", sas: words });
  let l: PairingEntry[] = [];
  l = applyPairingEvent(l, sas("p1", ["a", "b"]), 10);
  l = applyPairingEvent(l, { type: "pairing-verified", pairingId: "nobody" }, 11);
  assert.deepEqual(l.map((e) => [e.pairingId, e.phase, e.sas.join(), e.shownAt]), [["p1", "sas", "a,b", 10]]);
  l = applyPairingEvent(l, sas("p1", ["c"]), 20);
  assert.deepEqual(l.map((e) => [e.sas.join(), e.shownAt]), [["c", 20]]);
  l = applyPairingEvent(l, { type: "pairing-waiting", pairingId: "p1" }, 21);
  assert.equal(l[0].phase, "waiting");
  l = applyPairingEvent(l, { type: "pairing-failed", pairingId: "p1", error: "" }, 22);
  assert.deepEqual([l[0].phase, l[0].error], ["failed", null]);
});

test("names from a sender: hidden characters dropped, whitespace folded, cut, or named", () => {
  const cases: [string, number, string][] = [
    ["report\u202efdp.exe", 64, "reportfdp.exe"],
    ["  two   words\n", 64, "two words"],
    ["\u200e\u0007 ", 64, "Unnamed file"],
    ["x".repeat(70), 64, `${"x".repeat(64)}…`],
    ["ab😀cd", 3, "ab😀…"],
  ];
  for (const [raw, max, want] of cases) assert.equal(cleanName(raw, max, "Unnamed file"), want, JSON.stringify(raw));
});

test("incoming sessions read their files from the event's top level", () => {
  const ev = feedFromEvent("onIncomingNearbySession", {
    session: { sessionId: "s6", sender_name: "Bo", sender_tls_cert_fp: "cc", friend_account_id: null },
    files: [{ fileId: "f1", name: "a.tar", size: 5 }, { fileId: "f2", name: "b", size: 7 }],
  });
  assert.deepEqual([ev?.sessionId, (ev?.files as unknown[]).length, ev?.totalBytes], ["s6", 2, 12]);
});

test("transfer controls: highest bytes sent per file, blocks cleared on resume, cancel by whom", () => {
  let c = NO_CONTROLS;
  for (const n of [10, 30, 20]) c = applyControlEvent(c, { type: "bytes-sent", sessionId: "s", fileId: "f", bytesSent: n });
  assert.equal(c.sent.f, 30);
  c = applyControlEvent(c, { type: "transfer-blocked", sessionId: "s", reason: "wifi-off", side: "this-device" });
  assert.deepEqual(c.blocked, { reason: "wifi-off", side: "this-device" });
  c = applyControlEvent(c, { type: "transfer-resumed", sessionId: "s", offset: 4096 });
  assert.deepEqual([c.blocked, c.resumeOffset], [null, 4096]);
  c = applyControlEvent(c, { type: "path-dropped", sessionId: "s", fileId: "f" });
  c = applyControlEvent(c, { type: "path-restored", sessionId: "s", fileId: "f", resumedAt: 8192 });
  assert.deepEqual([c.dropped, c.resumeOffset], [null, 8192]);
  assert.equal(applyControlEvent(c, { type: "transfer-cancelled", sessionId: "s", by: "peer" }).cancelledBy, "peer");
});

test("the code view's state, and expiry texts", () => {
  const code = { payload: "p", numericCode: "123456", expiresAtMs: 1000 };
  const cases: [Parameters<typeof codeState>, string][] = [
    [[null, null, false, 0], "arming"],
    [[code, null, false, 999], "live"],
    [[code, null, false, 1000], "expired"],
    [[code, "consumed", false, 0], "handedOff"],
    [[code, "radio-lost", false, 0], "radioLost"],
    [[code, "user", false, 0], "cancelled"],
    [[code, null, true, 0], "failed"],
  ];
  for (const [args, want] of cases) assert.equal(codeState(...args), want, JSON.stringify(args));
  const min = 60000;
  assert.deepEqual(
    [0, 1, 59 * min + 1, 60 * min, 47 * 60 * min, 48 * 60 * min + 1].map((left) => expiryText(left, 0)),
    ["expired", "expires in 1 min", "expires in 60 min", "expires in 1h", "expires in 47h", "expires in 3d"],
  );
});

test("activity: pure links, summaries and the filters", () => {
  assert.deepEqual(
    ["https://a.example/x", " http://a.example/x). ", "see https://a.example", "ftp://a.example", "https://", null].map(isPureLink),
    [true, true, false, false, false, false],
  );
  const names = { roster: [], friends: [] };
  const rec = (p: Record<string, unknown>) => historyRow({ id: "1", direction: "send", status: "completed", files: [{ name: "a", size: 1 }], total_bytes: 1, ...p }, names);
  const cases: [Record<string, unknown>, string][] = [
    [{}, "1 file · 1 B"],
    [{ seen_at: 5 }, "1 file · 1 B · seen"],
    [{ status: "failed" }, "1 file · 1 B · failed"],
    [{ status: "cancelled", cancelled_by: "local" }, "1 file · 1 B · you cancelled"],
    [{ status: "cancelled" }, "1 file · 1 B · cancelled"],
    [{ message_text: `  hello\n\nthere ${"x".repeat(90)}` }, `hello there ${"x".repeat(68)}…`],
  ];
  for (const [p, want] of cases) assert.equal(historySummary(rec(p)), want, JSON.stringify(p));
  const link = rec({ message_text: "https://a.example" });
  const msg = rec({ message_text: "hi", direction: "recv" });
  assert.deepEqual(
    (["All", "Sent", "Received", "Messages", "Links"] as const).map((f) => [historyMatches(link, f), historyMatches(msg, f)]),
    [[true, true], [true, false], [false, true], [false, true], [true, false]],
  );
});

test("send targets of device rows, avatars' letters, fingerprints and share URLs", () => {
  const row = (p: Partial<DeviceRow>): DeviceRow =>
    ({ key: "k", kind: "nearby", deviceId: "d", name: "N", mine: false, isSelf: false, online: true, status: "", os: "linux", form: "laptop", lastActiveAt: 0, linkFailed: false, ...p }) as DeviceRow;
  assert.deepEqual(
    [row({}), row({ kind: "own" }), row({ kind: "friend-device", account: "acc" }), row({ kind: "friend", account: "acc", deviceId: "" }), row({ deviceId: "" })].map(targetOf),
    [
      { kind: "nearby", deviceId: "d" },
      { kind: "device", deviceId: "d" },
      { kind: "friend-device", account: "acc", deviceId: "d" },
      { kind: "friend", account: "acc" },
      { error: "N is not reachable right now." },
    ],
  );
  assert.deepEqual([personMark("@sam").letter, personMark("").letter, personMark("ab").colour], ["S", "?", "#e76e6e"]);
  assert.equal(fingerprintText("0123456789abcdef0123456789abcdefffff"), "0123 4567 89ab cdef · 0123 4567 89ab cdef");
  assert.equal(fingerprintText("abcdefgh"), "abcd efgh");
  assert.deepEqual(
    [shareUrl("Ab1", "wss://sig.example:8443/ws"), shareUrl("Ab1", "ws://10.0.0.1:9000/ws"), shareUrl("a/b", "wss://x.example/ws?q=1#f")],
    ["https://sig.example:8443/s/Ab1", "http://10.0.0.1:9000/s/Ab1", "https://x.example/s/a%2Fb"],
  );
});

test("links with and without a note, and file kinds by extension", () => {
  assert.equal(linkText("  https://a.example/x ", "  see this \n"), "https://a.example/x\n\nsee this");
  assert.equal(linkText(" https://a.example/x ", "   "), "https://a.example/x");
  assert.deepEqual(
    ["a.PDF", "b.heic", "c.m4a", "d.tsx", "e.tar.gz", "noext"].map(fileKind),
    ["pdf", "image", "audio", "code", "document", "document"],
  );
});

test("peer Wi-Fi consent: one request per session, in order, gone after 30 s", async () => {
  const { queueConsent } = await import("../../src/screens/peer-wifi");
  const ev = (id: string) => ({ type: "peer-wifi-consent", sessionId: id, peerDeviceId: "p" });
  let q = queueConsent([], ev("a"), 0);
  q = queueConsent(q, ev("b"), 1000);
  q = queueConsent(q, ev("a"), 2000);
  assert.deepEqual(q.map((r) => r.sessionId), ["a", "b"]);
  const same = queueConsent(q, null, 29999);
  assert.equal(same, q, "nothing changed: the same queue");
  assert.deepEqual(queueConsent(q, null, 30000).map((r) => r.sessionId), ["b"]);
  assert.deepEqual(queueConsent(q, null, 31000), []);
});
