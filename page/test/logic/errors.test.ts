import assert from "node:assert/strict";
import { test } from "node:test";
import { catalogueRows, lookupCode } from "../../src/errors/catalogue";
import {
  blockedText,
  classify,
  codeOf,
  messageOf,
  noteOf,
  remedyOf,
  serverWrapped,
  splitNote,
  textWithCode,
  userTextWithCode,
  writeNote,
} from "../../src/errors/classify";
import { accountGone, clearAccountGone } from "../../src/errors/notice";
import { COULD_NOT_SAVE, couldNotSaveIn, ownRemedy, PEER_FORGOT_PAIRING, PLAINTEXT_SERVER, PLAINTEXT_SERVER_HINT } from "../../src/errors/rules";

const show = (err: unknown) => writeNote(noteOf(err, (m) => m));

test("the catalogue holds the 111 codes, each in one row", () => {
  const expected = ["E-0000", "E-1001", "E-1002", "E-1701", "E-1702", "E-1801", "E-1802", "E-1901"];
  const run = (hi: number, from: number, to: number) => {
    for (let k = from; k <= to; k++) expected.push("E-" + ((hi << 8) | k).toString(16).toUpperCase().padStart(4, "0"));
  };
  run(0x19, 0x10, 0x16);
  run(0x1c, 1, 3);
  run(0x20, 1, 5);
  expected.push("E-2601", "E-2602", "E-2A01", "E-2A02", "E-3001", "E-3601", "E-4001", "E-4002", "E-4A01", "E-5001", "E-5401");
  run(0x55, 1, 0x0e);
  run(0x56, 1, 0x18);
  run(0x57, 1, 7);
  run(0x58, 1, 7);
  expected.push("E-5901", "E-5902");
  run(0x5c, 1, 0x17);
  assert.deepEqual(catalogueRows().map((r) => r.code), expected);
  const unknown = lookupCode("E-7777");
  assert.equal(unknown.code, "E-0000");
  assert.equal(unknown.userNote, "Something went wrong.");
  assert.equal(unknown.layerName, "unassigned");
  const r = lookupCode("E-5503");
  assert.deepEqual([r.layer, r.layerName, r.subsystem, r.kind, r.source], ["5", "server", "5", "03", "ServerApiError::QuotaBandwidth"]);
});

test("notes of errors: code, classification and fallback", () => {
  const cases: [string, unknown, string][] = [
    [
      "a carried code wins over the fragment table",
      { code: "Transport", message: "peer x is not reachable right now: no route was even tried [E-2003]", errorCode: "E-2003" },
      "There is no way to reach that device right now. (E-2003)",
    ],
    [
      "a marker that is not a server code gives no code",
      { code: "Transport", message: "peer x is not reachable right now: no route was even tried [E-2003]" },
      "Nothing on this device could reach them. Check Wi-Fi is on — a direct Wi-Fi link needs the radio, not internet — then retry.",
    ],
    ["a timed rate limit beats the catalogue note but keeps the code", { code: "Internal", message: "rate limited: retry in 90 s", errorCode: "E-5601" }, "Too many attempts. Try again in 2 minutes. (E-5601)"],
    ["a kind without message", { code: "PathDecisionTimedOut", message: "" }, "Nobody picked a way to send this in time."],
    ["a server marker on a marker kind", { code: "InvalidArgument", message: "invalid argument: weird [E-5C07]" }, `${lookupCode("E-5C07").userNote} (E-5C07)`],
    ["a marker on a kind that carries none", { code: "Keystore", message: "locked [E-5C07]" }, "locked"],
    ["an unknown errorCode becomes E-0000", { code: "Internal", message: "x", errorCode: "E-7777" }, "Something went wrong. (E-0000)"],
    ["ends-with rule", "server said: unknown device", "Still setting this device up. Try again in a moment."],
    ["ends-with rule does not match inside", "unknown device listed", "unknown device listed"],
    ["bare text", "", "Unknown error"],
    ["an Error", new Error("otp expired: try again"), "That code has expired. Request a new one."],
    ["an unknown kind", { code: "Weird" }, "Unexpected error: Weird"],
    ["an object without message or code", { detail: 1 }, '{"detail":1}'],
  ];
  for (const [name, err, want] of cases) assert.equal(show(err), want, name);
  assert.equal(show("x".repeat(300)).length, 200);
  assert.ok(show("x".repeat(300)).endsWith("…"));
});

test("rate limits: seconds, minutes, an hour", () => {
  const cases: [string, string][] = [
    ["rate limited: retry in 30 s", "Too many attempts. Try again in 30s."],
    ["rate limited: retry in 59s", "Too many attempts. Try again in 59s."],
    ["rate limited: retry in 60 s", "Too many attempts. Try again in 1 minute."],
    ["rate limited: retry in 61 s", "Too many attempts. Try again in 2 minutes."],
    ["rate limited: retry in 3540 s", "Too many attempts. Try again in 59 minutes."],
    ["rate limited: retry in 3600 s", "Too many attempts. Try again in about an hour."],
    ["rate limited: retry in 3601 s", "Too many attempts. Wait a bit and try again."],
    ["rate limited: retry in 0 s", "Too many attempts. Wait a bit and try again."],
    ["Rate limited: later", "Too many attempts. Wait a bit and try again."],
  ];
  for (const [m, want] of cases) assert.equal(classify(m)?.text, want, m);
});

test("classification order and remedies", () => {
  assert.equal(classify("Quick share with Bob is not reachable right now")?.kind, "quick-share-ended");
  assert.equal(classify("Device revoked by owner")?.kind, "device-revoked");
  assert.equal(classify("server: DEVICE_REVOKED")?.kind, "device-revoked");
  assert.equal(classify("the transfer was declined: by peer")?.text, "The transfer was ended.");
  assert.equal(classify("nearby hello: bad")?.text, "Something went wrong. Please try again.");
  // A receiver at its share of sessions says why; its sender's user reads it in words.
  assert.equal(classify("protocol error: the receiver refused the session (too-many-sessions)")?.kind, "receiver-busy");
  assert.equal(classify("protocol error: receiver rejected the nearby session: too-many-sessions")?.kind, "receiver-busy");
  assert.equal(remedyOf("receiver-busy"), "retry");
  assert.equal(classify("something nobody knows"), null);
  assert.deepEqual(
    ["no-local-path", "bluetooth-stuck", "no-server", "network", "unknown", null, "rate-limited"].map(remedyOf),
    ["wifi", "bluetooth", "data", "data", "retry", "none", "retry"],
  );
});

test("server-wrapped failures: classified, network, catalogue, generic", () => {
  assert.equal(serverWrapped({ code: "Transport", message: "connect refused" }).kind, "network");
  assert.equal(serverWrapped({ code: "Internal", message: "x", errorCode: "E-5503" }).text, lookupCode("E-5503").userNote);
  assert.deepEqual(serverWrapped({ code: "Internal", message: "x" }), { text: "Something went wrong. Please try again.", kind: "unknown", code: null });
  assert.equal(serverWrapped({ code: "Transport", message: "otp bad code: no" }).kind, "otp-bad-code");
});

test("text and user text hand the right text to the error sink", async () => {
  const { setErrorTextSink } = await import("../../src/errors/classify");
  const seen: string[] = [];
  setErrorTextSink((t) => seen.push(t));
  assert.equal(textWithCode("strange thing"), "strange thing");
  assert.equal(userTextWithCode("strange thing"), "Something went wrong. Please try again.");
  assert.equal(userTextWithCode({ code: "Internal", message: "x", errorCode: "E-1002" }), "Something went wrong inside the app. (E-1002)");
  setErrorTextSink(null);
  assert.deepEqual(seen, ["strange thing", "strange thing", "Something went wrong inside the app. (E-1002)"]);
});

test("the account-gone notice is raised once", () => {
  clearAccountGone();
  show({ code: "Internal", message: "server: account_suspended" });
  assert.deepEqual(accountGone.get(), { kind: "suspended" });
  const before = accountGone.get();
  show({ code: "Internal", message: "server: account_deleted" });
  assert.equal(accountGone.get(), before);
  clearAccountGone();
});

test("splitting a written note, and message and code reading", () => {
  assert.deepEqual(splitNote("Something went wrong. (E-0000)"), { note: "Something went wrong.", code: "E-0000" });
  assert.deepEqual(splitNote("No code here"), { note: "No code here", code: null });
  assert.equal(messageOf(null), "Unknown error");
  assert.equal(codeOf({ code: "Protocol", message: "bad [E-5601]" }), "E-5601");
  assert.equal(codeOf({ code: "Protocol", message: "bad [E-5601] trailing" }), null);
});

test("blocked-transfer texts", () => {
  assert.deepEqual(blockedText("wifi-off", "this-device", "Ana"), {
    text: "Paused — Wi-Fi is off or not connected. Switch it on or join a network to continue.",
    remedy: "wifi",
  });
  assert.deepEqual(blockedText("bluetooth-off", "peer", "Ana"), { text: "Paused — waiting for Ana's Bluetooth.", remedy: "none" });
  assert.equal(blockedText("nonsense", "peer", null).text, "Paused — waiting for they. We'll continue as soon as they're ready.");
});

test("the core's own wording: kind prefixes and a file that could not be saved", () => {
  const cases: [unknown, string][] = [
    // A kind's wording in front does not hide the rule behind it.
    ["transport error: the transfer waited too long for a connection: peer-away", "The transfer timed out waiting for a connection. Send it again."],
    [{ code: "Transport", message: "transport error: the transfer waited too long for a connection: peer-away" }, "The transfer timed out waiting for a connection. Send it again."],
    // A command's error as the shell sends it: the detail alone and a null errorCode.
    [{ code: "Transport", message: "the transfer waited too long for a connection: peer-away", errorCode: null }, "The transfer timed out waiting for a connection. Send it again."],
    [{ code: "InvalidArgument", message: "weird [E-5C07]", errorCode: null }, `${lookupCode("E-5C07").userNote} (E-5C07)`],
    // The receiver's token, bare or in the verification wording, and over the code it came with.
    ["could-not-write-download", COULD_NOT_SAVE],
    [{ code: "TransferVerificationFailed", message: "file verification failed: could-not-write-download", errorCode: "E-1901" }, `${COULD_NOT_SAVE} (E-1901)`],
    // Other verification failures keep their text; a code still wins over a plain rule.
    ["file verification failed: hash mismatch", "The file didn't come through intact. It needs to be sent again."],
    [{ code: "Transport", message: "transport error: the transfer waited too long for a connection: peer-away", errorCode: "E-2001" }, `${lookupCode("E-2001").userNote} (E-2001)`],
  ];
  for (const [err, want] of cases) assert.equal(show(err), want, JSON.stringify(err));
  assert.equal(couldNotSaveIn("/home/u/Downloads"), "This device could not save the file in /home/u/Downloads. Check that the folder exists and can be written to, then ask them to send it again.");
  assert.equal(classify("io error: could not open")?.kind ?? null, null);
});

test("a receiver that does not know this device: said in words over the transport code, with no remedy of its own code", () => {
  // As the core's send reports it when the receiver answers unknown-peer on a connection nothing proved.
  const nack = "peer 0123456789abcdef replied unknown-peer on an unauthenticated connection \u2014 ignored (AR-6); no data path";
  const cases: [unknown, string][] = [
    [{ code: "Transport", message: nack, errorCode: "E-2001" }, `${PEER_FORGOT_PAIRING} (E-2001)`],
    // An event's error keeps the kind's wording in front.
    [{ code: "Transport", message: `transport error: ${nack}`, errorCode: "E-2001" }, `${PEER_FORGOT_PAIRING} (E-2001)`],
    // A sibling's or a friend's lost state is theirs to recover: no pairing to redo.
    [{ code: "Transport", message: "same-account/friend peer replied unknown-peer (no stranger pairing here)", errorCode: "E-2001" }, `${lookupCode("E-2001").userNote} (E-2001)`],
  ];
  for (const [err, want] of cases) assert.equal(show(err), want, JSON.stringify(err));
  assert.equal(ownRemedy(PEER_FORGOT_PAIRING), "");
});

test("texts that say more than their codes: a plain server address refused, a copied item gone or never sent", () => {
  const refusal = { code: "Protocol", message: "protocol error: server_api: refusing plaintext http:// to a non-loopback host; use https:// (http://10.0.0.3:8780)", errorCode: "E-3001" };
  const signal = { code: "Protocol", message: "signal: refusing plaintext ws:// to a non-loopback host; use wss:// (ws://10.0.0.3:8780/ws)", errorCode: "E-3001" };
  const cases: [unknown, string][] = [
    [refusal, `${PLAINTEXT_SERVER} (E-3001)`],
    [signal, `${PLAINTEXT_SERVER} (E-3001)`],
    [{ code: "Io", message: "clipboard clip is gone: the device that copied it has copied something since", errorCode: "E-4001" }, "That clipboard item is gone — copy it again (E-4001)"],
    [{ code: "Io", message: "io error: clipboard clip stalled: no bytes arrived in time" }, "The other device never sent the copied files"],
  ];
  for (const [err, want] of cases) assert.equal(show(err), want, JSON.stringify(err));
  // A server call's failure carries its text on, and its code: shown again, the text still wins.
  const wrapped = serverWrapped(refusal);
  assert.equal(wrapped.text, PLAINTEXT_SERVER);
  assert.equal(show({ message: wrapped.text, errorCode: wrapped.code }), `${PLAINTEXT_SERVER} (E-3001)`);
  assert.equal(ownRemedy(PLAINTEXT_SERVER), PLAINTEXT_SERVER_HINT);
});
