// Receiving: the consent prompt for a nearby device not on the account,
// and the receive screen of a friend's offer.
import { ErrorNote } from "../ui/helpers";
import { useEffect, useState } from "preact/hooks";
import { createStore } from "../backend/store";
import type { FeedEvent } from "../backend/feed";
import { formatSize } from "../backend/transfers";
import { textWithCode } from "../errors/classify";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay, registerScreen } from "../ui/registry";
import { Head, plural } from "./common";

// Control and bidirectional-override characters a sender could hide in a name.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** A sender-given name made safe to show: visible characters only, bounded. */
export function cleanName(raw: string, max: number, empty: string): string {
  const text = raw.replace(HIDDEN, "").replace(/\s+/g, " ").trim();
  if (text === "") return empty;
  const chars = [...text];
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : text;
}

export interface IncomingRequest {
  sessionId: string;
  peer: string;
  fingerprint: string;
  files: { key: string; name: string; size: number }[];
  totalBytes: number;
}

/** Nearby sessions from friends' devices, waiting in the activity list. */
export const friendSessions = createStore<{ sessionId: string; peer: string; fileCount: number; totalBytes: number }[]>([]);
export const FRIEND_SESSION_LIMIT = 20;
/** How many friend sessions were dropped to keep the newest, in this page's life. */
export const friendSessionsDropped = createStore<number>(0);
const consentQueue = createStore<IncomingRequest[]>([]);
const quickShareQueue = createStore<IncomingRequest[]>([]);

function enqueue(queue: typeof consentQueue, ev: FeedEvent, files: IncomingRequest["files"], proof: string): void {
  const sessionId = String(ev.sessionId ?? "");
  queue.update((q) =>
    q.some((r) => r.sessionId === sessionId) ? q : [...q, { sessionId, peer: String(ev.peer ?? ""), fingerprint: proof, files, totalBytes: Number(ev.totalBytes) || 0 }],
  );
}

export function acceptIncoming(ev: FeedEvent): void {
  const sessionId = String(ev.sessionId ?? "");
  if (sessionId === "") return;
  const files = (Array.isArray(ev.files) ? ev.files : []) as IncomingRequest["files"];
  if (typeof ev.friendAccountId === "string" && ev.friendAccountId !== "") {
    const acct = ev.friendAccountId;
    const peer = typeof ev.friendHandle === "string" && ev.friendHandle ? ev.friendHandle : acct.length > 10 ? `${acct.slice(0, 8)}…` : acct || "A friend";
    const next = [...friendSessions.get().filter((s) => s.sessionId !== sessionId), { sessionId, peer, fileCount: files.length, totalBytes: Number(ev.totalBytes) || 0 }];
    const dropped = Math.max(0, next.length - FRIEND_SESSION_LIMIT);
    friendSessions.set(next.slice(dropped));
    if (dropped > 0) friendSessionsDropped.update((n) => n + dropped);
    return;
  }
  enqueue(consentQueue, ev, files, String(ev.fingerprint ?? ""));
}

const groups4 = (s: string) => (s.replace(/[^0-9A-Za-z]/g, "").match(/.{1,4}/g) ?? []).join(" ");

const CARDS = {
  nearby: {
    queue: consentQueue,
    event: "nearby-incoming",
    pill: "NOT ON YOUR ACCOUNT",
    proof: "VERIFIED KEY OF THE SENDING DEVICE",
    note: "Nothing is saved until you accept. Declining ends the transfer.",
  },
  "quick-share": {
    queue: quickShareQueue,
    event: "quick-share-incoming",
    pill: "QUICK SHARE",
    proof: "ID THIS DEVICE CLAIMS",
    note: "The share code matched — that is all this proves. Nothing else about this device has been checked, and nothing is saved until you accept.",
  },
} as const;

function IncomingCard({ kind }: { kind: keyof typeof CARDS }) {
  const { boot } = usePage();
  const card = CARDS[kind];
  const queue = useStore(card.queue);
  const [busy, setBusy] = useState<"accept" | "decline" | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        // A card nobody answered in time lapses: the core ends it as a cancel.
        if (ev.type === "transfer-cancelled") {
          const gone = String(ev.sessionId ?? "");
          card.queue.update((q) => (q.some((r) => r.sessionId === gone) ? q.filter((r) => r.sessionId !== gone) : q));
          return;
        }
        if (ev.type !== card.event) return;
        if (kind === "nearby") acceptIncoming(ev);
        else if (String(ev.sessionId ?? "") !== "") enqueue(quickShareQueue, ev, (Array.isArray(ev.files) ? ev.files : []) as IncomingRequest["files"], String(ev.deviceId ?? ""));
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  const req = queue[0];
  if (!req) return null;
  const peer = cleanName(req.peer, 40, "A nearby device");
  const answer = async (accept: boolean) => {
    setBusy(accept ? "accept" : "decline");
    setError(null);
    try {
      if (accept) await boot.backend.actions.acceptNearbyIncoming(req.sessionId);
      else await boot.backend.actions.rejectNearbyIncoming(req.sessionId);
      card.queue.update((q) => q.filter((r) => r.sessionId !== req.sessionId));
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div class="overlay" role="dialog" aria-label="Incoming files" data-overlay={`${kind}-incoming`} data-session={req.sessionId}>
      <div class="sheet">
        <span class="badge">{card.pill}</span>
        <h1>{peer} wants to send you files</h1>
        <div class="caption">
          {plural(req.files.length, "file")} · {formatSize(req.totalBytes)}
        </div>
        <div class="list">
          {req.files.map((f, i) => (
            <div class="kv" key={i}>
              <span>{cleanName(f.name, 64, "Unnamed file")}</span>
              <span class="k">{formatSize(f.size)}</span>
            </div>
          ))}
        </div>
        <div class="caption">{card.proof}</div>
        <div class="mono fingerprint">{groups4(req.fingerprint)}</div>
        <div class="row">
          <button class="btn primary" data-action="accept" disabled={busy !== null} onClick={() => void answer(true)}>
            {busy === "accept" ? <span class="spinner" /> : null}Accept
          </button>
          <button class="btn ghost" data-action="decline" disabled={busy !== null} onClick={() => void answer(false)}>
            {busy === "decline" ? <span class="spinner" /> : null}Decline
          </button>
        </div>
        {error ? <ErrorNote text={error} /> : null}
        <p class="note">{card.note}</p>
      </div>
    </div>
  );
}

const IMAGE_NAMES = /\.(png|jpe?g|gif|heic|webp)$/i;
const TEXT_NAMES = /\.(txt|md|log)$/i;
/** The icon of an offered file, by its name. */
export function receiveIcon(name: string): "IMAGE" | "TEXT" | "FILE" {
  return IMAGE_NAMES.test(name) ? "IMAGE" : TEXT_NAMES.test(name) ? "TEXT" : "FILE";
}

/** Whether the receive screen offers a friend request to the sender: an
 * account user, and a sender of another account that is no friend and has
 * no request waiting here. */
export function offersFriendRequest(
  sender: string,
  account: { mode: string; accountId: string },
  friends: readonly { account_id: string }[],
  requests: readonly unknown[],
): boolean {
  if (account.mode === "guest" || sender === "" || sender === account.accountId) return false;
  if (friends.some((f) => f.account_id === sender)) return false;
  return !requests.some((r) => typeof r === "object" && r !== null && (r as { from_account?: unknown }).from_account === sender);
}

function Receive({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const { offers } = useStore(boot.stores.transfers);
  const account = useStore(boot.stores.account);
  const friends = useStore(boot.stores.friends);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The offer a row was tapped for, else the first one waiting.
  const offer = offers.find((o) => o.id === params.id) ?? offers[0];
  if (!offer) {
    return (
      <div class="screen" data-screen="receive">
        <Head caption="NOTHING WAITING" title="No one is asking to send you anything right now." />
      </div>
    );
  }
  const respond = async (accept: boolean) => {
    if (busy) return;
    setError(null);
    setBusy(true);
    try {
      await boot.backend.actions.respondToOffer(offer.id, accept);
      if (accept) router.replace({ pathname: "/transfer/progress", params: { id: offer.id } });
      else router.back();
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="screen" data-screen="receive" data-offer={offer.id}>
      <Head caption={`RECEIVING FROM ${offer.peer.toUpperCase()}`} title={plural(offer.files.length, "item")} />
      <div class="list">
        {offer.files.map((f, i) => (
          <div class="kv" key={i}>
            <span>
              <span class="badge">{receiveIcon(f.name)}</span> {cleanName(f.name, 64, "Unnamed file")}
            </span>
            <span class="k">{formatSize(f.size)}</span>
          </div>
        ))}
      </div>
      <div class="row">
        <button class="btn primary" data-action="accept" disabled={busy} onClick={() => void respond(true)}>
          Accept all
        </button>
        <button class="btn ghost" data-action="decline" disabled={busy} onClick={() => void respond(false)}>
          Decline
        </button>
      </div>
      {offersFriendRequest(offer.fromAccount, account, friends.friends, friends.requests) ? (
        <button class="btn ghost" data-action="friend-request" onClick={() => router.push({ pathname: "/friends/add", params: { prefill: offer.fromAccount } })}>
          Send a friend request
        </button>
      ) : null}
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

registerOverlay("nearby-consent", () => <IncomingCard kind="nearby" />);
registerOverlay("incoming-quick-share", () => <IncomingCard kind="quick-share" />);
registerScreen("/transfer/receive", Receive);
