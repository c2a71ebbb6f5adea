// The transfers store's keeper: the rows this page runs or watches, the
// history records, the offers shown and missed, and which session carries an
// accepted offer's files. The core's transfer and offer events land here.
import { codeOf, noteOf, writeNote } from "../errors/classify";
import type { MutableSources } from "./device-sources";
import type { PageEnv, TimerHandle } from "./env";
import type { Stores, TransfersState } from "./state";
import {
  type AcceptedOffer,
  acceptedOfferFor,
  applyFailed,
  applyFileCompleted,
  applyOfferStatus,
  applyProgress,
  createTransfer,
  type HistoryRecord,
  historyRow,
  isFinished,
  missedAfterDismiss,
  type NewTransfer,
  type OfferRecord,
  type OfferRow,
  offerRow,
  publishActive,
  rememberOffer,
  settleFromHistory,
  type TrackedTransfer,
} from "./transfers";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const arr = <T = unknown>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

/** How long a card of an offer that ran out of time here waits to be shown again (two heartbeats). */
export const OFFER_REPROMPT_GRACE_MS = 45000;
const ACCEPTED_KEEP = 16;
const ACCEPTED_MS = 10 * 60 * 1000;

export const errorTextOf = (e: unknown) => writeNote(noteOf(e, (m) => m));

export type TransferTracker = ReturnType<typeof createTransferTracker>;

export function createTransferTracker(ctx: { env: PageEnv; stores: Stores; sources: MutableSources }) {
  const { env, stores, sources } = ctx;
  let tracked: TrackedTransfer[] = [];
  let historyRecords: HistoryRecord[] = [];
  // The code a session's failure event carried: a record that keeps only the reason still shows it.
  const failedCodes = new Map<string, string>();
  // Offers answered yes here, until the session carrying their files starts.
  let acceptedOffers: AcceptedOffer[] = [];
  // Offers seen in this page's life: a dismissed one is told from them when it is missed.
  let rememberedOffers: OfferRow[] = [];

  function follow(offerId: string, sessionId: string): void {
    const t = stores.transfers.get();
    const kept = Object.entries(t.followedBy).filter(([k]) => k !== offerId).slice(-(ACCEPTED_KEEP * 4 - 1));
    stores.transfers.update((x) => ({ ...x, followedBy: { ...Object.fromEntries(kept), [offerId]: sessionId } }));
  }

  function offerAccepting(offer: { id: string; files: { name: string; size: number }[] }): () => void {
    const now = env.now();
    const entry: AcceptedOffer = { id: offer.id, files: offer.files.map((f) => ({ name: f.name, size: f.size })), at: now };
    acceptedOffers = [...acceptedOffers.filter((o) => o.id !== offer.id && now - o.at < ACCEPTED_MS), entry].slice(-ACCEPTED_KEEP);
    return () => {
      acceptedOffers = acceptedOffers.filter((o) => o !== entry);
    };
  }

  function publishTransfers(patch: Partial<TransfersState> = {}): void {
    const self = sources.selfDeviceId;
    const names = { roster: sources.roster, friends: sources.friends };
    const history = historyRecords
      .map((r) => historyRow(r.failure_code || !failedCodes.has(r.id) ? r : { ...r, failure_code: failedCodes.get(r.id) }, names))
      .filter((r) => !self || r.peerDeviceId !== self);
    stores.transfers.update((t) => ({ ...t, active: publishActive(tracked), history, ...patch }));
  }

  function sessionFailed(p: Record<string, unknown>): void {
    const id = str(p.sessionId);
    const code = codeOf(p.error);
    if (code && id) {
      failedCodes.set(id, code);
      if (failedCodes.size > 200) failedCodes.delete(failedCodes.keys().next().value as string);
      if (historyRecords.some((r) => r.id === id)) publishTransfers();
    }
    changeRow(id, (r) => applyFailed(r, errorTextOf(p.error)));
  }

  function changeRow(id: string, fn: (row: TrackedTransfer) => TrackedTransfer): void {
    const i = tracked.findIndex((r) => r.id === id);
    if (i < 0) return;
    tracked = tracked.map((r, j) => (j === i ? fn(r) : r));
    publishTransfers();
  }

  function addTransfer(t: NewTransfer): void {
    tracked = [...tracked.filter((r) => r.id !== t.id), createTransfer(t)];
    publishTransfers();
  }

  /** The history as the core recorded it: rows it holds settle from their records. */
  function settleHistory(records: HistoryRecord[]): void {
    historyRecords = records;
    const recorded = new Map(historyRecords.map((r) => [r.id, r]));
    tracked = tracked.map((r) => {
      const rec = recorded.get(r.id);
      return rec ? settleFromHistory(r, rec) : r;
    });
    publishTransfers({ historyRead: true });
  }

  function progress(p: Obj): void {
    const rate = typeof p.bytesPerSec === "number" ? p.bytesPerSec : undefined;
    changeRow(str(p.sessionId), (r) => applyProgress(r, str(p.fileId), Number(p.committed_offset) || 0, rate));
  }

  function fileCompleted(p: Obj): void {
    changeRow(str(p.sessionId), (r) => applyFileCompleted(r, str(p.fileId)));
  }

  function incomingSession(p: Obj): void {
    const s = obj(p.session);
    const id = str(s.sessionId);
    if (!id) return;
    addTransfer({
      id,
      direction: "received",
      peer: str(s.senderName),
      peerDeviceId: str(s.senderDeviceId),
      state: "running",
      items: arr(p.files ?? s.files).map((f) => ({ key: str(obj(f).fileId), name: str(obj(f).name), size: Number(obj(f).size) || 0 })),
      cancellable: true,
      pausable: false,
    });
    if (Object.values(stores.transfers.get().followedBy).includes(id)) return;
    const now = env.now();
    acceptedOffers = acceptedOffers.filter((o) => now - o.at < ACCEPTED_MS);
    const files = arr(p.files ?? s.files).map((f) => ({ name: str(obj(f).name), size: Number(obj(f).size) || 0 }));
    const i = acceptedOfferFor(acceptedOffers, files);
    if (i < 0) return;
    const offerId = acceptedOffers[i].id;
    acceptedOffers = acceptedOffers.filter((_, j) => j !== i);
    follow(offerId, id);
  }

  // An offer that ran out of time here is shown again at the next heartbeat
  // while its sender still waits: its card stays through that gap instead of
  // going and coming back, and goes only when the offer is not shown again.
  const expiring = new Map<string, TimerHandle>();

  function incomingOffer(p: Obj): void {
    const given = obj(p.offer ?? p) as unknown as OfferRecord;
    if (typeof given.offer_id !== "string") return;
    // A friend with no handle goes by the name this page knows them by.
    const friend = sources.friends.find((f) => f.account_id === given.from_account);
    const o = given.from_display_name || !friend?.name ? given : { ...given, from_display_name: friend.name };
    const held = expiring.get(o.offer_id);
    if (held !== undefined) {
      env.clearTimeout(held);
      expiring.delete(o.offer_id);
    }
    const row = offerRow(o);
    rememberedOffers = rememberOffer(rememberedOffers, row);
    stores.transfers.update((t) => ({
      ...t,
      offers: t.offers.some((x) => x.id === row.id) ? t.offers : [...t.offers, row],
      missed: t.missed.some((m) => m.id === row.id) ? t.missed.filter((m) => m.id !== row.id) : t.missed,
    }));
  }

  function offerDismissed(p: Obj): void {
    const id = str(p.offer_id);
    const reason = str(p.reason);
    const held = expiring.get(id);
    if (held !== undefined) env.clearTimeout(held);
    expiring.delete(id);
    if (reason === "expired" && stores.transfers.get().offers.some((o) => o.id === id)) {
      expiring.set(
        id,
        env.setTimeout(() => {
          expiring.delete(id);
          // Answered meanwhile: nothing was missed.
          if (stores.transfers.get().offers.some((o) => o.id === id)) dropOffer(id, reason);
        }, OFFER_REPROMPT_GRACE_MS),
      );
      return;
    }
    dropOffer(id, reason);
  }

  function dropOffer(id: string, reason: string): void {
    stores.transfers.update((t) => ({
      ...t,
      offers: t.offers.filter((o) => o.id !== id),
      missed: missedAfterDismiss(t.missed, rememberedOffers, id, reason, env.now()),
    }));
  }

  function offerStatus(p: Obj): void {
    changeRow(str(p.offer_id), (r) => applyOfferStatus(r, str(p.status)));
  }

  function offerSessionStarted(p: Obj): void {
    const offerId = str(p.offer_id);
    const sessionId = str(p.session_id);
    if (!offerId || !sessionId || offerId === sessionId) return;
    changeRow(offerId, (r) => ({ ...r, id: sessionId, state: "running" }));
    follow(offerId, sessionId);
  }

  return {
    publishTransfers,
    addTransfer,
    changeRow,
    offerAccepting,
    settleHistory,
    failTransfer(id: string, text: string): void {
      changeRow(id, (r) => applyFailed(r, text));
    },
    /** The row leaves the active list; later events for its id change nothing. */
    forgetTransfer(id: string): void {
      tracked = tracked.filter((r) => r.id !== id);
      publishTransfers();
    },
    // A finished row leaves the active list once the user is done with it;
    // its record stays in Activity.
    dismissTransfer(id: string): void {
      const before = tracked.length;
      tracked = tracked.filter((r) => r.id !== id || !isFinished(r));
      if (tracked.length !== before) publishTransfers();
    },
    progress,
    fileCompleted,
    sessionFailed,
    incomingSession,
    incomingOffer,
    offerDismissed,
    offerStatus,
    offerSessionStarted,
  };
}
