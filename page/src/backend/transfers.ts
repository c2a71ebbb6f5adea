// Rows of active transfers, of the transfer history and of waiting offers.
import type { Friend, RosterDevice } from "./devices";

export type TransferState = "pending" | "running" | "complete" | "failed";
export type ItemStatus = "queued" | "transferring" | "done";

export interface TransferItem {
  key: string;
  name: string;
  size: number;
  status: ItemStatus;
}

export interface ActiveTransfer {
  id: string;
  direction: "sent" | "received";
  peer: string;
  peerDeviceId: string;
  bytesPerSec: number | null;
  state: TransferState;
  doneBytes: number;
  totalBytes: number;
  items: TransferItem[];
  cancellable: boolean;
  pausable: boolean;
  error: string | null;
  /** Ended by a side's cancel or decline, not by a fault. */
  cancelled?: boolean;
}

/** An active row as the bootstrap keeps it: with the committed offset per file. */
export interface TrackedTransfer extends ActiveTransfer {
  offsets: Record<string, number>;
}

export interface NewTransfer {
  id: string;
  direction: "sent" | "received";
  peer: string;
  peerDeviceId: string;
  state: TransferState;
  items: { key: string; name: string; size: number }[];
  cancellable: boolean;
  pausable: boolean;
}

export function createTransfer(t: NewTransfer): TrackedTransfer {
  const items = t.items.map((i) => ({ key: i.key, name: i.name, size: i.size, status: "queued" as ItemStatus }));
  return withDone({
    id: t.id,
    direction: t.direction,
    peer: t.peer,
    peerDeviceId: t.peerDeviceId,
    bytesPerSec: null,
    state: t.state,
    doneBytes: 0,
    totalBytes: items.reduce((n, i) => n + i.size, 0),
    items,
    cancellable: t.cancellable,
    pausable: t.pausable,
    error: null,
    offsets: {},
  });
}

function withDone(row: TrackedTransfer): TrackedTransfer {
  let done = 0;
  for (const i of row.items) done += i.status === "done" ? i.size : (row.offsets[i.key] ?? 0);
  return { ...row, doneBytes: done };
}

export function applyProgress(row: TrackedTransfer, fileId: string, offset: number, rate?: number | null): TrackedTransfer {
  const prev = row.offsets[fileId] ?? 0;
  const offsets = { ...row.offsets, [fileId]: Math.max(prev, Number.isFinite(offset) ? offset : 0) };
  const items = row.items.map((i) => (i.key === fileId && i.status === "queued" ? { ...i, status: "transferring" as ItemStatus } : i));
  let bytesPerSec = row.bytesPerSec;
  if (rate !== undefined && rate !== null) bytesPerSec = rate > 0 ? rate : null;
  return withDone({ ...row, offsets, items, bytesPerSec, state: row.state === "pending" ? "running" : row.state });
}

export function applyFileCompleted(row: TrackedTransfer, fileId: string): TrackedTransfer {
  const items = row.items.map((i) => (i.key === fileId ? { ...i, status: "done" as ItemStatus } : i));
  const all = items.length > 0 && items.every((i) => i.status === "done");
  return withDone({ ...row, items, state: all ? "complete" : row.state });
}

export function applyFailed(row: TrackedTransfer, text: string): TrackedTransfer {
  return { ...row, state: "failed", error: text };
}

export const OFFER_STATUS_TEXTS: Readonly<Record<string, string>> = {
  declined: "They declined this transfer.",
  receiver_unreachable: "They can't be reached right now — their device may be off or on another network.",
  expired: "This offer expired before it was answered.",
  cancelled: "This transfer was cancelled before they answered.",
};
export const OFFER_STATUS_OTHER = "This transfer did not go through.";

export function applyOfferStatus(row: TrackedTransfer, status: string): TrackedTransfer {
  if (status === "pending") return { ...row, state: "pending", error: null };
  if (status === "accepted") return { ...row, state: "running", error: null };
  return applyFailed(row, OFFER_STATUS_TEXTS[status] ?? OFFER_STATUS_OTHER);
}

/** The history names this row's transfer: the row keeps its final state
 * (taken from the record when its own events fell short) until the user
 * leaves the progress screen or dismisses it. */
export function settleFromHistory(row: TrackedTransfer, rec: HistoryRecord): TrackedTransfer {
  const ended = rec.status === "cancelled" || rec.status === "declined" || !!rec.cancelled_by || !!rec.declined_by;
  if (row.state === "failed") return ended && !row.cancelled ? { ...row, cancelled: true } : row;
  if (row.state === "complete") return row;
  if (rec.status === "completed") {
    const items = row.items.map((i) => ({ ...i, status: "done" as ItemStatus }));
    return withDone({ ...row, items, state: "complete", error: null });
  }
  const failed = applyFailed(row, row.error ?? OFFER_STATUS_OTHER);
  return ended ? { ...failed, cancelled: true } : failed;
}

export const isFinished = (row: Pick<ActiveTransfer, "state">) => row.state === "complete" || row.state === "failed";

export function publishActive(rows: readonly TrackedTransfer[]): ActiveTransfer[] {
  return rows.map(({ offsets: _offsets, ...rest }) => rest);
}

export interface HistoryRecord {
  id: string;
  peer_device_id?: string;
  peer_account_id?: string | null;
  peer_display_name?: string | null;
  direction?: string;
  files?: { name?: string; size?: number; bytes_done?: number; saved_path?: string | null }[];
  total_bytes?: number;
  status?: string;
  started_at?: number;
  ended_at?: number;
  failure_reason?: string | null;
  path_class?: string | null;
  seen_at?: number | null;
  message_text?: string | null;
  declined_by?: string | null;
  cancelled_by?: string | null;
  failure_code?: string | null;
}

export interface HistoryRow {
  key: string;
  direction: "sent" | "received";
  peer: string;
  peerDeviceId: string;
  peerAccount: string | null;
  summary: string;
  at: number;
  durationSecs: number;
  error: string | null;
  failureCode: string | null;
  seenAt: number | null;
  messageText: string | null;
  tier: "LAN" | "P2P" | "RELAY" | "MAILBOX" | null;
  ok: boolean;
  declinedBy: string | null;
  cancelledBy: string | null;
  totalBytes: number;
  files: { key: string; name: string; size: number; status: ItemStatus; savedPath: string | null }[];
}

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v >= 100 ? Math.round(v) : Math.round(v * 10) / 10} ${units[u]}`;
}

const TIERS: Readonly<Record<string, HistoryRow["tier"]>> = {
  "lan-direct": "LAN",
  "server-p2p": "P2P",
  relay: "RELAY",
  mailbox: "MAILBOX",
};

export interface PeerNames {
  roster: readonly RosterDevice[];
  friends: readonly (Friend & { name?: string | null })[];
}

export function historyPeerName(rec: HistoryRecord, names: PeerNames): string {
  if (rec.peer_display_name) return rec.peer_display_name;
  const dev = rec.peer_device_id ? names.roster.find((d) => d.deviceId === rec.peer_device_id) : undefined;
  if (dev?.name) return dev.name;
  const friend = rec.peer_account_id ? names.friends.find((f) => f.account_id === rec.peer_account_id) : undefined;
  if (friend?.handle) return friend.handle;
  if (friend?.name) return friend.name;
  if (rec.peer_device_id) return `${rec.peer_device_id.slice(0, 8)}…`;
  if (rec.peer_account_id) return `${rec.peer_account_id.slice(0, 8)}…`;
  return "A device";
}

export function historyRow(rec: HistoryRecord, names: PeerNames): HistoryRow {
  const files = (rec.files ?? []).map((f) => {
    const size = f.size ?? 0;
    return {
      key: f.name ?? "",
      name: f.name ?? "",
      size,
      status: ((f.bytes_done ?? 0) >= size ? "done" : "queued") as ItemStatus,
      savedPath: f.saved_path ?? null,
    };
  });
  const total = rec.total_bytes ?? 0;
  const started = rec.started_at ?? 0;
  const ended = rec.ended_at ?? 0;
  return {
    key: rec.id,
    direction: rec.direction === "send" ? "sent" : "received",
    peer: historyPeerName(rec, names),
    peerDeviceId: rec.peer_device_id ?? "",
    peerAccount: rec.peer_account_id ?? null,
    summary: `${files.length} ${files.length === 1 ? "file" : "files"} · ${formatSize(total)}`,
    at: ended,
    durationSecs: started > 0 ? Math.max(0, ended - started) : 0,
    error: rec.failure_reason ?? null,
    failureCode: rec.failure_code ?? null,
    seenAt: rec.seen_at ?? null,
    messageText: rec.message_text ?? null,
    tier: TIERS[rec.path_class ?? ""] ?? null,
    ok: rec.status === "completed",
    declinedBy: rec.declined_by ?? null,
    cancelledBy: rec.cancelled_by ?? (rec.status === "cancelled" ? "unknown" : null),
    totalBytes: total,
    files,
  };
}

export interface OfferRecord {
  offer_id: string;
  from_display_name?: string | null;
  from_account?: string;
  total_size?: number;
  files?: { name?: string; size?: number }[];
  group_id?: string | null;
}

export interface OfferRow {
  id: string;
  peer: string;
  fromAccount: string;
  totalBytes: number;
  files: TransferItem[];
  groupId: string | null;
}

export function offerRow(o: OfferRecord): OfferRow {
  return {
    id: o.offer_id,
    peer: o.from_display_name || `${(o.from_account ?? "").slice(0, 8)}…`,
    fromAccount: o.from_account ?? "",
    totalBytes: o.total_size ?? 0,
    files: (o.files ?? []).map((f) => ({ key: f.name ?? "", name: f.name ?? "", size: f.size ?? 0, status: "queued" as ItemStatus })),
    groupId: o.group_id ?? null,
  };
}

/** An offer this device accepted whose transfer has not started yet. */
export interface AcceptedOffer {
  id: string;
  files: { name: string; size: number }[];
  at: number;
}

const fileList = (files: readonly { name: string; size: number }[]) =>
  files
    .map((f) => `${f.size}:${f.name}`)
    .sort()
    .join("\n");

/** The accepted offer an incoming session carries: the oldest waiting one
 * that offered exactly the session's files (names and sizes, in any order);
 * -1 when none did. The sender's session id is its own, so the files are what
 * ties the two together. */
export function acceptedOfferFor(waiting: readonly AcceptedOffer[], files: readonly { name: string; size: number }[]): number {
  if (files.length === 0) return -1;
  const want = fileList(files);
  return waiting.findIndex((o) => o.files.length === files.length && fileList(o.files) === want);
}

/** An offer that went unanswered: it expired, or its sender cancelled it. */
export interface MissedOffer {
  id: string;
  peer: string;
  fileCount: number;
  totalBytes: number;
  reason: "expired" | "cancelled";
  at: number;
}

/** How many offers are remembered, and how many missed ones are kept. */
export const OFFER_MEMORY = 20;

/** The remembered offers with `o` added (once, as the newest; the oldest forgotten when full). */
export function rememberOffer(remembered: readonly OfferRow[], o: OfferRow): OfferRow[] {
  return [...remembered.filter((x) => x.id !== o.id), o].slice(-OFFER_MEMORY);
}

/** The missed list after offer `id` was dismissed for `reason`: only an
 * offer this page saw, and only when it expired or its sender cancelled it,
 * leaves a record (newest last). */
export function missedAfterDismiss(
  missed: readonly MissedOffer[],
  remembered: readonly OfferRow[],
  id: string,
  reason: string,
  at: number,
): MissedOffer[] {
  const o = remembered.find((x) => x.id === id);
  if (!o || (reason !== "expired" && reason !== "cancelled")) return [...missed];
  const totalBytes = o.totalBytes > 0 ? o.totalBytes : o.files.reduce((n, f) => n + f.size, 0);
  const rec: MissedOffer = { id, peer: o.peer, fileCount: o.files.length, totalBytes, reason, at };
  return [...missed.filter((m) => m.id !== id), rec].slice(-OFFER_MEMORY);
}
