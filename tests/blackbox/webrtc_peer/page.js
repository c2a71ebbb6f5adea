// An independent peer of the "pellun-data" channel, written from the
// message table alone: its signalling goes through the test's relay
// (/signal, the same JSON control lines as our link), then one job chosen by
// the query:
// - receive: answer the offer, grant a token, take one streamed file and
//   hash it;
// - send: offer, prepare, stream /source as frames of varying length;
// - hostile: offer, then the messages a receiver must refuse, each answer
//   recorded.
// window.__pn holds the log, the result and a done flag for the driver.
"use strict";

const q = new URLSearchParams(location.search);
const SID = q.get("sid");
const MODE = q.get("mode");
const TOKEN = "chromium-token-1";
// The ICE servers the test gives, as RTCIceServer objects in JSON; none by default.
const ICE = q.get("ice") ? JSON.parse(q.get("ice")) : [];
// "relay" to gather and use relay candidates only.
const POLICY = q.get("policy") || "all";
// "1": every host candidate goes out a second time as a server-reflexive one
// on the same address, as a browser does when its STUN server sees it
// untranslated.
const TWIN = q.get("twin") === "1";
const MIB = 1024 * 1024;
const pn = (window.__pn = { done: false, log: [], result: null, error: null });
const enc = (s) => new TextEncoder().encode(s);
const dec = (b) => new TextDecoder().decode(b);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");

function log(text) {
  pn.log.push(`${(performance.now() / 1000).toFixed(3)} ${text}`);
}
function finish(result) {
  pn.result = result;
  pn.done = true;
  log("done");
}

// The addresses of the candidate pair the connection chose.
async function chosenPair(pc) {
  const stats = await pc.getStats();
  for (const s of stats.values()) {
    if (s.type !== "transport" || !s.selectedCandidatePairId) continue;
    const p = stats.get(s.selectedCandidatePairId);
    return { local: stats.get(p.localCandidateId).address, remote: stats.get(p.remoteCandidateId).address };
  }
  return null;
}
function fail(e) {
  if (pn.done) return;
  pn.error = String((e && e.stack) || e);
  pn.done = true;
  log("failed: " + pn.error);
}

async function post(line) {
  const r = await fetch("/signal", { method: "POST", body: JSON.stringify(line) });
  if (!r.ok) throw new Error("relay refused a line: " + r.status);
}

// Lines from our side, in order; each poll waits a little at the relay.
async function poll(onLine) {
  for (;;) {
    let lines;
    try {
      lines = await (await fetch("/signal")).json();
    } catch (e) {
      log("poll: " + e);
      await sleep(500);
      continue;
    }
    for (const l of lines) await onLine(l);
  }
}

// Messages of the channel, awaited one at a time.
class Inbox {
  constructor() {
    this.q = [];
    this.waiter = null;
  }
  push(m) {
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w(m);
    } else this.q.push(m);
  }
  next(ms) {
    if (this.q.length) return Promise.resolve(this.q.shift());
    return new Promise((resolve) => {
      const t = setTimeout(() => {
        this.waiter = null;
        resolve(null);
      }, ms);
      this.waiter = (m) => {
        clearTimeout(t);
        resolve(m);
      };
    });
  }
}

function message(kind, body) {
  const m = new Uint8Array(1 + body.length);
  m[0] = kind;
  m.set(body, 1);
  return m;
}

function envelope(kind, fileId, value, token, payload = new Uint8Array(0)) {
  const t = enc(token);
  const b = new Uint8Array(26 + t.length + payload.length);
  const v = new DataView(b.buffer);
  b.set(fileId, 0);
  v.setBigUint64(16, BigInt(value));
  v.setUint16(24, t.length);
  b.set(t, 26);
  b.set(payload, 26 + t.length);
  return message(kind, b);
}

function readEnvelope(body) {
  const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const len = v.getUint16(24);
  return {
    fileId: hex(body.subarray(0, 16)),
    value: v.getBigUint64(16),
    token: dec(body.subarray(26, 26 + len)),
    payload: body.subarray(26 + len),
  };
}

const ack = (ok, reason = "") => message(4, new Uint8Array([ok ? 1 : 0, ...enc(reason)]));

function readAnswer(m) {
  if (m === null) return { kind: 0, timeout: true };
  if (m[0] === 4) return { kind: 4, ok: m[1] === 1, reason: dec(m.subarray(2)) };
  if (m[0] === 2) return { kind: 2, resp: JSON.parse(dec(m.subarray(1))) };
  return { kind: m[0], length: m.length };
}

// The connection with its candidates held back until our description went
// out, and the remote ones held until the peer's was applied.
function connect(offering) {
  const pc = new RTCPeerConnection({ iceServers: ICE, iceTransportPolicy: POLICY });
  let gateOpen = false;
  const held = [];
  const early = [];
  let remoteSet = false;
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    const c = e.candidate.toJSON();
    const ice = { candidate: c.candidate };
    if (c.sdpMid != null) ice.sdpMid = c.sdpMid;
    if (c.sdpMLineIndex != null) ice.sdpMLineIndex = c.sdpMLineIndex;
    if (c.usernameFragment != null) ice.usernameFragment = c.usernameFragment;
    log("local candidate " + c.candidate);
    const lines = [{ type: "webrtc-ice", sessionId: SID, candidate: ice }];
    const f = c.candidate.split(" ");
    if (TWIN && f.length >= 8 && f[7] === "host") {
      const twin = [f[0] + "9", f[1], f[2], String(Number(f[3]) - 1000), f[4], f[5], "typ", "srflx", "raddr", f[4], "rport", f[5]];
      lines.push({ type: "webrtc-ice", sessionId: SID, candidate: { ...ice, candidate: twin.join(" ") } });
      log("twin candidate " + twin.join(" "));
    }
    for (const line of lines) {
      if (gateOpen) post(line).catch(fail);
      else held.push(line);
    }
  };
  pc.onconnectionstatechange = () => log("pc " + pc.connectionState);
  const openGate = () => {
    gateOpen = true;
    for (const l of held.splice(0)) post(l).catch(fail);
  };
  const applied = async () => {
    remoteSet = true;
    for (const c of early.splice(0)) await pc.addIceCandidate(c).catch((e) => log("candidate: " + e));
  };
  poll(async (l) => {
    if (l.sessionId !== SID) return;
    if (l.type === "webrtc-ice") {
      log("remote candidate " + l.candidate.candidate);
      if (remoteSet) await pc.addIceCandidate(l.candidate).catch((e) => log("candidate: " + e));
      else early.push(l.candidate);
    } else if (l.type === "webrtc-offer" && !offering) {
      await pc.setRemoteDescription({ type: "offer", sdp: l.sdp });
      await applied();
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      await post({ type: "webrtc-answer", sessionId: SID, sdp: pc.localDescription.sdp });
      openGate();
    } else if (l.type === "webrtc-answer" && offering) {
      await pc.setRemoteDescription({ type: "answer", sdp: l.sdp });
      await applied();
    }
  }).catch(fail);
  return { pc, openGate };
}

// Answering: our side streams one file; its bytes are kept and hashed.
async function receive() {
  const { pc } = connect(false);
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    log("datachannel " + ch.label);
    if (ch.label !== "pellun-data") return;
    ch.binaryType = "arraybuffer";
    let prep = null;
    let begun = null;
    let buf = null;
    let got = 0;
    let maxMessage = 0;
    let maxBytesBody = 0;
    const kinds = {};
    ch.onmessage = (ev) => {
      try {
        const m = new Uint8Array(ev.data);
        maxMessage = Math.max(maxMessage, m.length);
        kinds[m[0]] = (kinds[m[0]] || 0) + 1;
        if (m[0] === 1) {
          prep = JSON.parse(dec(m.subarray(1)));
          const tokens = {};
          for (const f of prep.files) tokens[f.file_id] = TOKEN;
          const resp = { ok: true, session_id: prep.session_id, tokens, reason: "", upload_stream: true };
          ch.send(message(2, enc(JSON.stringify(resp))));
        } else if (m[0] === 5) {
          begun = readEnvelope(m.subarray(1));
          buf = new Uint8Array(Number(begun.value));
          got = 0;
          ch.send(ack(begun.token === TOKEN, begun.token === TOKEN ? "" : "unknown upload token"));
        } else if (m[0] === 6) {
          const body = m.subarray(1);
          maxBytesBody = Math.max(maxBytesBody, body.length);
          if (got + body.length > buf.length) throw new Error("more bytes than declared");
          buf.set(body, got);
          got += body.length;
        } else if (m[0] === 7) {
          ch.send(ack(true));
          Promise.all([crypto.subtle.digest("SHA-256", buf.subarray(0, got)), chosenPair(pc)]).then(([d, pair]) =>
            finish({
              pair,
              sessionId: prep.session_id,
              prepared: prep.files.map((f) => ({ fileId: f.file_id, size: f.size, sha256: f.sha256 })),
              fileId: begun.fileId,
              token: begun.token,
              declared: Number(begun.value),
              received: got,
              sha256: hex(new Uint8Array(d)),
              maxMessage,
              maxBytesBody,
              kinds,
            }),
          ).catch(fail);
        } else {
          log("unexpected kind " + m[0]);
        }
      } catch (err) {
        fail(err);
      }
    };
  };
}

async function openChannel() {
  const { pc, openGate } = connect(true);
  const ch = pc.createDataChannel("pellun-data", { ordered: true });
  ch.binaryType = "arraybuffer";
  const inbox = new Inbox();
  ch.onmessage = (ev) => inbox.push(new Uint8Array(ev.data));
  const opened = new Promise((resolve) => (ch.onopen = resolve));
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  await post({ type: "webrtc-offer", sessionId: SID, sdp: pc.localDescription.sdp });
  openGate();
  await opened;
  log("datachannel open");
  const request = async (m, ms = 45000) => {
    ch.send(m);
    return readAnswer(await inbox.next(ms));
  };
  return { ch, inbox, request, pair: () => chosenPair(pc) };
}

async function prepare(request, fileId, size, sha) {
  const body = {
    session_id: SID,
    session_pub_key: "A".repeat(43),
    files: [{ file_id: hex(fileId), file_name: "from-chromium.bin", size, sha256: sha, merkle_root: "0".repeat(64),
              block_hashes: [], block_size: 0 }],
  };
  const a = await request(message(1, enc(JSON.stringify(body))));
  if (a.kind !== 2 || !a.resp.ok) throw new Error("prepare: " + JSON.stringify(a));
  return a.resp;
}

// Offering: /source goes out as frames of varying length (a length field,
// then the body), the frame stream cut into messages that split frames.
async function send() {
  const src = new Uint8Array(await (await fetch("/source")).arrayBuffer());
  const sha = hex(new Uint8Array(await crypto.subtle.digest("SHA-256", src)));
  const { ch, inbox, request, pair } = await openChannel();
  const fileId = crypto.getRandomValues(new Uint8Array(16));
  const resp = await prepare(request, fileId, src.length, sha);
  const token = resp.tokens[hex(fileId)];
  const sizes = [100000, 1, 65536, 300007, MIB, 7, 61440, 61436];
  const pieces = [];
  let framed = 0;
  for (let at = 0, i = 0; at < src.length; i++) {
    const n = Math.min(sizes[i % sizes.length], src.length - at);
    const head = new Uint8Array(4);
    new DataView(head.buffer).setUint32(0, n);
    pieces.push(head, src.subarray(at, at + n));
    framed += 4 + n;
    at += n;
  }
  const stream = new Uint8Array(framed);
  for (let at = 0, i = 0; i < pieces.length; at += pieces[i].length, i++) stream.set(pieces[i], at);
  const begin = await request(envelope(5, fileId, framed, token));
  if (!begin.ok) throw new Error("stream begin: " + JSON.stringify(begin));
  ch.bufferedAmountLowThreshold = 4 * MIB;
  for (let at = 0; at < framed; at += 61440) {
    while (ch.bufferedAmount > 8 * MIB)
      await new Promise((resolve) => {
        ch.onbufferedamountlow = resolve;
        setTimeout(resolve, 1000);
      });
    if (inbox.q.length) throw new Error("answer mid-stream: " + JSON.stringify(readAnswer(inbox.q[0])));
    ch.send(message(6, stream.subarray(at, Math.min(at + 61440, framed))));
  }
  const end = await request(message(7, new Uint8Array(0)), 120000);
  finish({ fileId: hex(fileId), sha256: sha, size: src.length, framed, frames: pieces.length / 2, begin, end,
           pair: await pair() });
}

// Offering: each message a receiver must refuse, with its answer.
async function hostile() {
  const { ch, request, pair } = await openChannel();
  const fileId = crypto.getRandomValues(new Uint8Array(16));
  const resp = await prepare(request, fileId, 5, "0".repeat(64));
  const token = resp.tokens[hex(fileId)];
  const steps = [];
  const step = async (name, m) => steps.push({ name, ...(await request(m)) });
  const bytes = (...b) => message(6, new Uint8Array(b));
  const begin = () => envelope(5, fileId, 9, token);
  const end = () => message(7, new Uint8Array(0));
  // Bytes with no stream in flight get no answer: the next answer is the end's.
  ch.send(bytes(0, 0, 0, 1, 42));
  await step("stray end", end());
  await step("short upload envelope", message(3, new Uint8Array(25)));
  await step("begin", begin());
  await step("second begin", begin());
  ch.send(bytes(0, 0, 0, 5, ...enc("hello")));
  await step("end of the first stream", end());
  await step("begin", begin());
  await step("zero length", bytes(0, 0, 0, 0));
  await step("end after the zero length", end());
  await step("begin", begin());
  // Only the length field: the refusal cannot wait for the frame's body.
  await step("largest length", bytes(0xff, 0xff, 0xff, 0xff));
  await step("end after the largest length", end());
  // One byte over the message limit, under a token never granted: dropped
  // unread, so the next answer is that of the upload at the limit.
  const over = envelope(3, fileId, 0, "not-a-token", new Uint8Array(65536 - 27 - 11));
  ch.send(over);
  const body = Uint8Array.from({ length: 65535 - 27 - enc(token).length }, (_, i) => (i * 7) & 255);
  await step("upload at the limit", envelope(3, fileId, 0, token, body));
  finish({ fileId: hex(fileId), steps, pair: await pair(), overSent: over.length });
}

async function peek() {
  // Real host candidates need a media permission first (a fake device).
  try {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    s.getTracks().forEach((t) => t.stop());
  } catch (e) {
    log("getUserMedia: " + e);
  }
}

peek()
  .then(() => ({ receive, send, hostile })[MODE]())
  .catch(fail);
