// The UI feed: typed records the screens subscribe to, derived from the
// native events that do not update a store.
import { noteOf, writeNote } from "../errors/classify";

export type FeedEvent = { type: string; [field: string]: unknown };

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const strOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The text of an error carried in a payload. */
function errorText(v: unknown): string {
  return writeNote(noteOf(v, (m) => m));
}

const BLOCKED_REASONS = new Set(["wifi-off", "bluetooth-off", "internet-off", "peer-away", "peer-paused", "radio-stuck"]);
const LANES = new Set(["lan-direct", "peer-wifi", "server-p2p"]);
const ACTIONS = new Set(["enable", "host", "join", "switch-to", "retry", "decline", "confirm", "consent-internet"]);
const MECHANISMS = new Set(["auto", "system-prompt", "deep-link", "unassisted"]);

export interface GuidedStep {
  lane: string;
  action: string;
  mechanism: string;
  grant: string | null;
  reason: "radio-off" | "permission-missing" | null;
  peerName: string | null;
  peerAnswer: null | { kind: "declined-path" } | { kind: "declined-transfer" } | { kind: "accepted-on"; path: string };
  alternatives: string[];
}

/** A guided step in the page's form, or null when its lane or action is unknown. */
export function normaliseGuidedStep(raw: unknown): GuidedStep | null {
  const s = obj(raw);
  const lane = str(s.lane);
  const action = str(s.action);
  if (!LANES.has(lane) || !ACTIONS.has(action)) return null;
  const mechanism = MECHANISMS.has(str(s.mechanism)) ? str(s.mechanism) : "unassisted";
  const reason = s.reason === "radio-off" || s.reason === "permission-missing" ? s.reason : null;
  let peerAnswer: GuidedStep["peerAnswer"] = null;
  const answer = typeof s.peerAnswer === "string" ? s.peerAnswer : str(obj(s.peerAnswer).kind);
  if (answer === "declined-path" || answer === "declined-transfer") peerAnswer = { kind: answer };
  else if (answer === "accepted-on") {
    const path = str(s.peerAnsweredPath) || str(obj(s.peerAnswer).path);
    if (LANES.has(path)) peerAnswer = { kind: "accepted-on", path };
  }
  const alternatives = Array.isArray(s.alternatives) ? s.alternatives.filter((a): a is string => typeof a === "string" && LANES.has(a)) : [];
  return { lane, action, mechanism, grant: strOrNull(s.grant), reason, peerName: strOrNull(s.peerName), peerAnswer, alternatives };
}

function sessionFiles(files: unknown): { key: string; name: string; size: number; status: "queued" }[] {
  return (Array.isArray(files) ? files : []).map((f) => {
    const o = obj(f);
    return { key: str(o.fileId), name: str(o.name), size: num(o.size), status: "queued" as const };
  });
}

const sumSizes = (files: { size: number }[]) => files.reduce((n, f) => n + f.size, 0);

type Mapper = (p: Obj) => FeedEvent | null;

export const FEED_EVENTS: Readonly<Record<string, Mapper>> = {
  onPeerTransferPhase: (p) => ({ type: "peer-transfer-phase", peer: str(p.peer_device_id), phase: str(p.phase), generation: num(p.generation) }),
  onPeerLinkState: (p) => ({ type: "peer-link-state", peer: str(p.peer_device_id), lane: str(p.lane), phase: str(p.phase), generation: num(p.generation) }),
  onPairingSasReady: (p) => ({ type: "pairing-sas", pairingId: str(p.pairing_id), deviceId: str(p.device_id), sas: p.sas }),
  onPairingWaiting: (p) => ({ type: "pairing-waiting", pairingId: str(p.pairingId ?? p.pairing_id), deviceId: str(p.deviceId ?? p.device_id) }),
  onPairingVerified: (p) => ({ type: "pairing-verified", pairingId: str(p.pairingId ?? p.pairing_id), deviceId: str(p.deviceId ?? p.device_id) }),
  onPairingFailed: (p) => ({ type: "pairing-failed", pairingId: str(p.pairingId ?? p.pairing_id), error: errorText(p.reason) }),
  onIncomingNearbySession: (p) => {
    const s = obj(p.session);
    const files = sessionFiles(p.files ?? s.files);
    return {
      type: "nearby-incoming",
      sessionId: str(s.sessionId),
      peer: str(s.sender_name) || "Nearby device",
      fingerprint: str(s.sender_tls_cert_fp),
      friendAccountId: strOrNull(s.friend_account_id),
      friendHandle: strOrNull(s.friend_handle),
      totalBytes: sumSizes(files),
      files,
    };
  },
  onNearbyDiscoveryStopped: (p) => ({ type: "nearby-scan-stopped", reason: str(obj(p.reason).message) }),
  onEnrollmentInvite: (p) => ({ type: "enrollment-invite", enrollId: str(p.enrollId), offererName: str(p.offererName), offererAccount: str(p.offererAccountId) }),
  onEnrollOfferSeen: (p) => ({ type: "enroll-offer-seen", enrollId: str(p.enrollId), name: str(p.enrolledDisplayName), address: str(p.enrolledDeviceAddress) }),
  onShareLink: (p) => ({ type: "deep-link", shareId: str(p.share_id) }),
  onShareUploadProgress: (p) => ({ type: "share-upload", shareId: str(p.share_id), sentBytes: num(p.sent_bytes), totalBytes: num(p.total_bytes) }),
  onPathDropped: (p) => ({ type: "path-dropped", sessionId: str(p.sessionId), fileId: str(p.fileId) }),
  onPathRestored: (p) => ({ type: "path-restored", sessionId: str(p.sessionId), fileId: str(p.fileId), resumedAt: num(p.resumed_at_offset) }),
  onBytesSent: (p) => ({ type: "bytes-sent", sessionId: str(p.sessionId), fileId: str(p.fileId), bytesSent: num(p.bytes_sent) }),
  onTransferBlocked: (p) => ({
    type: "transfer-blocked",
    sessionId: str(p.sessionId),
    reason: BLOCKED_REASONS.has(str(p.reason)) ? str(p.reason) : "peer-paused",
    side: p.side === "this-device" ? "this-device" : "peer",
  }),
  onTransferResumed: (p) => ({ type: "transfer-resumed", sessionId: str(p.sessionId), offset: num(p.offset) }),
  onTransferCancelled: (p) => ({ type: "transfer-cancelled", sessionId: str(p.sessionId), by: p.by === "local" ? "local" : "peer" }),
  onGuidedStep: (p) => {
    const step = normaliseGuidedStep(p.step);
    return step ? { type: "guided-step", sessionId: str(p.sessionId), step } : null;
  },
  onTransferFallbackAvailable: (p) => ({ type: "transfer-fallback", offerId: str(p.offer_id), sessionId: str(p.session_id), peerAccount: str(p.peer_account) }),
  onPeerWifiLinkState: (p) => ({ type: "peer-wifi-link", state: str(p.state), localIp: strOrNull(p.local_ip), reason: p.reason ?? null }),
  onPeerWifiCapabilitiesChanged: () => ({ type: "peer-wifi-capabilities" }),
  onPeerWifiConsentRequest: (p) => ({ type: "peer-wifi-consent", sessionId: str(p.session_id), peerDeviceId: str(p.peer_device_id) }),
  onQuickShareArmed: (p) => ({ type: "quick-share-armed", payload: p.payload, numericCode: p.numericCode, expiresAtMs: num(p.expiresAtMs) }),
  onQuickShareDisarmed: (p) => ({ type: "quick-share-disarmed", reason: p.reason ?? null }),
  onQuickShareLaneDown: (p) => (p.lane === "lan" || p.lane === "ble" ? { type: "quick-share-lane-down", lane: p.lane } : null),
  onQuickShareEstablished: (p) => ({ type: "quick-share-established", peerDeviceId: str(p.peer_device_id) }),
  onQuickShareSasReady: (p) => ({ type: "quick-share-sas-ready", sas: p.sas, windowId: p.window_id }),
  onQuickShareFailed: (p) => ({ type: "quick-share-failed", windowId: p.window_id ?? null, reason: p.reason ?? null, error: errorText(p.error) }),
  onQuickShareDone: (p) => ({ type: "quick-share-done", peerDeviceId: str(p.peerDeviceId ?? p.peer_device_id), fileCount: num(p.file_count) }),
  onQuickShareSessionEnded: (p) => ({
    type: "quick-share-session-ended",
    peerDeviceId: str(p.peerDeviceId ?? p.peer_device_id),
    peerName: strOrNull(p.peer_name),
    reason: p.reason ?? null,
  }),
  onQuickShareIncoming: (p) => {
    const s = obj(p.session);
    const files = sessionFiles(p.files ?? s.files);
    return {
      type: "quick-share-incoming",
      sessionId: str(s.sessionId),
      peer: str(s.sender_name) || "Nearby device",
      deviceId: str(s.sender_device_id),
      totalBytes: sumSizes(files),
      files,
    };
  },
};

/** The feed record of a native event, or null when the event is dropped. */
export function feedFromEvent(name: string, payload: unknown): FeedEvent | null {
  const m = FEED_EVENTS[name];
  return m ? m(obj(payload)) : null;
}

/** Keeps the newest peer-state records; older generations are dropped. */
export class PeerStateKeeper {
  private readonly kept = new Map<string, FeedEvent>();

  /** Whether the record is newer than the one kept for its key (and keeps it). */
  accept(ev: FeedEvent): boolean {
    let key: string;
    if (ev.type === "peer-transfer-phase") key = `phase:${String(ev.peer)}`;
    else if (ev.type === "peer-link-state") key = `link:${String(ev.lane)}:${String(ev.peer)}`;
    else return true;
    const prev = this.kept.get(key);
    if (prev && num(ev.generation) <= num(prev.generation)) return false;
    this.kept.set(key, ev);
    return true;
  }

  latest(): FeedEvent[] {
    return [...this.kept.values()];
  }
}
