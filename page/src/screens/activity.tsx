// The Activity tab: what waits for an answer, what is in flight, and the
// transfer history; and the detail screen of one transfer.
import { useEffect, useRef, useState } from "preact/hooks";
import { relativeTime } from "../backend/devices";
import type { InboxRow } from "../backend/state";
import type { Friend } from "../backend/devices";
import type { Group } from "../backend/state";
import { formatSize, type HistoryRow, type MissedOffer, type OfferRow } from "../backend/transfers";
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { noteOf, textWithCode, writeNote } from "../errors/classify";
import { receiverFailure } from "../errors/rules";
import { confirmThen, ErrorNote, notify, Unavailable } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { expiryText, Head, memberName, Pills, plural, Section, toMs } from "./common";
import { friendSessions, friendSessionsDropped, FRIEND_SESSION_LIMIT } from "./receive";

const FILTERS = ["All", "Sent", "Received", "Messages", "Links"] as const;
type Filter = (typeof FILTERS)[number];

const TRAILING = /[.,;:!?)\]}'"]+$/;
/** Whether a message is exactly one http(s) address. */
export function isPureLink(text: string | null): boolean {
  if (!text) return false;
  const t = text.trim();
  if (!/^https?:\/\/\S+$/.test(t)) return false;
  try {
    new URL(t.replace(TRAILING, ""));
    return true;
  } catch {
    return false;
  }
}

/** The first line of a history row. */
export function historySummary(r: HistoryRow): string {
  if (r.messageText) {
    const t = r.messageText.replace(/\s+/g, " ").trim();
    return t.length > 80 ? `${t.slice(0, 80)}…` : t;
  }
  let tail: string | null = null;
  if (r.declinedBy) tail = r.declinedBy === "local" || r.declinedBy === "me" ? "you declined" : "they declined";
  else if (r.cancelledBy) tail = r.cancelledBy === "local" ? "you cancelled" : r.cancelledBy === "peer" ? "they cancelled" : "cancelled";
  else if (!r.ok) tail = "failed";
  else if (r.direction === "sent" && r.seenAt) tail = "seen";
  return tail ? `${r.summary} · ${tail}` : r.summary;
}

export function historyMatches(r: HistoryRow, f: Filter): boolean {
  switch (f) {
    case "All":
      return true;
    case "Sent":
      return r.direction === "sent";
    case "Received":
      return r.direction === "received";
    case "Messages":
      return r.messageText !== null && !isPureLink(r.messageText);
    case "Links":
      return isPureLink(r.messageText);
  }
}

/** Friends' handles by account, as "@" and the handle. */
export function friendHandles(friends: readonly Friend[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of friends) {
    const h = (f.handle ?? "").trim();
    if (h !== "") out.set(f.account_id, `@${h}`);
  }
  return out;
}

/** The group room an offer waits in: its group, when that group lists the sender. */
export function roomOf(o: Pick<OfferRow, "groupId" | "fromAccount">, groups: readonly Group[]): string | null {
  if (o.groupId === null) return null;
  const g = groups.find((x) => x.groupId === o.groupId);
  return g && g.members.includes(o.fromAccount) ? g.groupId : null;
}

const MISSED_REASONS: Readonly<Record<MissedOffer["reason"], string>> = {
  expired: "expired — sender gave up",
  cancelled: "the sender cancelled",
};

/** Requests that went unanswered: the dropped friend sessions and the missed offers, newest first. */
function MissedList({ missed, dropped }: { missed: readonly MissedOffer[]; dropped: number }) {
  const now = Date.now();
  return (
    <Section title="MISSED">
      <div data-list="missed">
        {dropped > 0 ? (
          <div class="list-row static" data-dropped={dropped}>
            <span class="grow">
              <span class="name">Dropped {plural(dropped, "earlier request")}</span>
              <span class="sub">Only the {FRIEND_SESSION_LIMIT} newest can wait for an answer — ask them to send again.</span>
            </span>
          </div>
        ) : null}
        {[...missed].reverse().map((m) => (
          <div class="list-row static" key={m.id} data-missed={m.id}>
            <span class="grow">
              <span class="name">
                {plural(m.fileCount, "file")} · {formatSize(m.totalBytes)}
              </span>
              <span class="sub">
                From {m.peer || "Someone"} · {relativeTime(m.at, now)} · {MISSED_REASONS[m.reason]}
              </span>
            </span>
          </div>
        ))}
      </div>
    </Section>
  );
}

/** What waits for an answer in one room (a group's id), or outside every room;
 * outside every room, when `missed` asks for it, also what went unanswered.
 * `onLeave` runs when a row opens another screen (the pop-up steps aside). */
export function WaitingList({ room = null, missed: withMissed = false, onLeave }: { room?: string | null; missed?: boolean; onLeave?: () => void }) {
  const { boot, router } = usePage();
  const sessions = useStore(friendSessions);
  const dropped = useStore(friendSessionsDropped);
  const groups = useStore(boot.stores.groups);
  const { offers, missed } = useStore(boot.stores.transfers);
  const [error, setError] = useState<string | null>(null);
  // One answer per row at a time; a press on another row is answered too.
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const here = offers.filter((o) => roomOf(o, groups) === room);
  const friendRows = room === null ? sessions : [];
  const missedPart = withMissed && room === null && (missed.length > 0 || dropped > 0) ? <MissedList missed={missed} dropped={dropped} /> : null;
  if (friendRows.length === 0 && here.length === 0) return missedPart;
  const answer = async (id: string, accept: boolean, act: () => Promise<unknown>, after: () => void) => {
    if (id in busy) return;
    setError(null);
    setBusy((b) => ({ ...b, [id]: accept }));
    try {
      await act();
      after();
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setBusy((b) => {
        const { [id]: _done, ...rest } = b;
        return rest;
      });
    }
  };
  const a = boot.backend.actions;
  const session = (sessionId: string, accept: boolean) =>
    answer(
      sessionId,
      accept,
      () => (accept ? a.acceptNearbyIncoming(sessionId) : a.rejectNearbyIncoming(sessionId)),
      () => friendSessions.update((l) => l.filter((s) => s.sessionId !== sessionId)),
    );
  const offer = (id: string, accept: boolean) =>
    answer(
      id,
      accept,
      () => a.respondToOffer(id, accept),
      () => {
        if (!accept) return;
        onLeave?.();
        router.push({ pathname: "/transfer/progress", params: { id } });
      },
    );
  const buttons = (id: string, respond: (id: string, accept: boolean) => Promise<void>) => (
    <>
      <button class="btn primary" data-action="accept" disabled={id in busy} onClick={() => void respond(id, true)}>
        {busy[id] === true ? <span class="spinner" /> : null}Accept
      </button>
      <button class="btn ghost" data-action="decline" disabled={id in busy} onClick={() => void respond(id, false)}>
        {busy[id] === false ? <span class="spinner" /> : null}Decline
      </button>
    </>
  );
  return (
    <>
      <Section title="WAITING FOR YOU">
        {friendRows.map((s) => (
          <div class="list-row static" key={s.sessionId} data-session={s.sessionId}>
            <span class="grow">
              <span class="name">
                {plural(s.fileCount, "file")} · {formatSize(s.totalBytes)}
              </span>
              <span class="sub">From {s.peer} · waiting for you</span>
            </span>
            {buttons(s.sessionId, session)}
          </div>
        ))}
        {here.map((o) => (
          <div class="list-row static" key={o.id} data-offer={o.id}>
            <button
              class="grow plain"
              onClick={() => {
                onLeave?.();
                router.push({ pathname: "/transfer/receive", params: { id: o.id } });
              }}
            >
              <span class="name">
                {plural(o.files.length, "file")} · {formatSize(o.totalBytes)}
              </span>
              <span class="sub">From {o.peer || "Someone"} · waiting for you</span>
            </button>
            {buttons(o.id, offer)}
          </div>
        ))}
        {error ? <ErrorNote text={error} /> : null}
      </Section>
      {missedPart}
    </>
  );
}

/** History rows drawn at first, and added each time the end comes into view. */
export const HISTORY_PAGE = 100;

/** Adds a page when `ref`'s element scrolls into view (where the page can tell). */
function useMore(more: () => void) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) more();
    });
    seen.observe(el);
    return () => seen.disconnect();
  });
  return ref;
}

function Activity() {
  const { boot, router } = usePage();
  const transfers = useStore(boot.stores.transfers);
  const settings = useStore(boot.stores.settings);
  const sessions = useStore(friendSessions);
  const account = useStore(boot.stores.account);
  const mailbox = useStore(boot.stores.mailbox);
  const friends = useStore(boot.stores.friends);
  const [filter, setFilter] = useState<Filter>("All");
  // A long history is drawn a page at a time: a visit draws the newest,
  // not all ten thousand.
  const [shown, setShown] = useState(HISTORY_PAGE);
  useEffect(() => setShown(HISTORY_PAGE), [filter]);
  const more = useMore(() => setShown((n) => n + HISTORY_PAGE));
  const now = Date.now();
  const inFlight = transfers.active.filter((t) => t.state === "pending" || t.state === "running");
  const matching = transfers.history.filter((r) => historyMatches(r, filter));
  const rows = matching.length > shown ? matching.slice(0, shown) : matching;
  const inbox = account.mode !== "guest" && (filter === "All" || filter === "Received") ? (mailbox.inbox as InboxRow[]) : [];
  const handles = friendHandles(friends.friends);
  const waiting = sessions.length + transfers.offers.length;
  const empty =
    matching.length === 0 && inbox.length === 0 && (filter === "Links" || inFlight.length === 0) && !((filter === "All" || filter === "Received") && waiting > 0);
  return (
    <div class="screen" data-screen="activity">
      <h1>Activity</h1>
      <div class="caption">
        {settings.autoDeleteDays > 0 ? `LAST ${settings.autoDeleteDays} ${settings.autoDeleteDays === 1 ? "DAY" : "DAYS"}` : "EVERYTHING, KEPT UNTIL YOU DELETE IT"}
      </div>
      <Pills options={FILTERS} value={filter} onChange={setFilter} />
      {filter === "All" || filter === "Received" ? <WaitingList missed /> : null}
      {filter !== "Links" && inFlight.length > 0 ? (
        <Section title="IN FLIGHT">
          {inFlight.map((t) => (
            <button class="list-row" key={t.id} onClick={() => router.push({ pathname: "/transfer/progress", params: { id: t.id } })}>
              <span class="grow">
                <span class="name">
                  {plural(t.items.length, "file")} · {formatSize(t.totalBytes)}
                </span>
                <span class="sub">
                  {t.direction === "sent" ? "To" : "From"} {t.peer} ·{" "}
                  {t.state === "pending" ? "waiting for them" : `${t.totalBytes > 0 ? Math.floor((t.doneBytes / t.totalBytes) * 100) : 0}%`}
                </span>
              </span>
            </button>
          ))}
        </Section>
      ) : null}
      {empty ? (
        <p class="note empty" data-empty>
          {filter === "All"
            ? "Nothing yet. Send something from the home screen, or ask someone to send you a file — it will show up here."
            : `Nothing under ${filter}.`}
        </p>
      ) : (
        <div class="list" data-list="history">
          {inbox.map((m) => (
            <button class="list-row" key={`mailbox:${m.id}`} data-item={m.id} onClick={() => router.push({ pathname: "/activity/detail", params: { kind: "mailbox", id: m.id } })}>
              <span class="grow">
                <span class="name">{m.summary}</span>
                <span class="sub">
                  From {memberName(m.fromAccount, account.accountId, handles)} · {expiryText(toMs(m.expiresAt), now)}
                </span>
              </span>
              <span class="badge">MAILBOX</span>
            </button>
          ))}
          {rows.map((r) => (
            <button class="list-row" key={r.key} data-key={r.key} onClick={() => router.push({ pathname: "/activity/detail", params: { kind: "transfer", id: r.key } })}>
              <span class="grow">
                <span class="name">{historySummary(r)}</span>
                <span class="sub">
                  {r.direction === "sent" ? "To" : "From"} {r.peer} · {relativeTime(toMs(r.at), now)}
                  {r.messageText !== null ? (r.ok ? (r.seenAt ? " · seen" : "") : " · failed") : ""}
                  {isPureLink(r.messageText) ? " · link" : ""}
                </span>
              </span>
              {r.tier ? <span class="badge">{r.tier}</span> : null}
            </button>
          ))}
          {matching.length > rows.length ? (
            <button ref={more} class="btn ghost" data-action="older-history" onClick={() => setShown((n) => n + HISTORY_PAGE)}>
              Show older ({matching.length - rows.length})
            </button>
          ) : rows.length + inbox.length > 0 ? (
            <div class="caption empty">END OF HISTORY</div>
          ) : null}
        </div>
      )}
    </div>
  );
}

function statusLine(r: HistoryRow): string {
  if (r.declinedBy) return r.declinedBy === "local" || r.declinedBy === "me" ? "You declined this transfer" : `${r.peer} declined this transfer`;
  if (r.cancelledBy) return r.cancelledBy === "local" ? "You cancelled this transfer" : r.cancelledBy === "peer" ? `${r.peer} cancelled this transfer` : "This transfer was cancelled";
  if (r.ok) return "Delivered";
  return "Failed";
}

/** A failed record's reason in the page's words, with its code. */
export function failureText(r: Pick<HistoryRow, "error" | "failureCode">): string {
  if (!r.error && !r.failureCode) return "Failed";
  return writeNote(noteOf({ message: r.error || "Failed", errorCode: r.failureCode ?? undefined }, (m) => m));
}

function Detail({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const { history } = useStore(boot.stores.transfers);
  const settings = useStore(boot.stores.settings);
  const r = history.find((h) => h.key === params.id);
  const marked = useRef(false);
  useEffect(() => {
    if (!r || marked.current || r.direction !== "received" || !r.ok || r.seenAt) return;
    marked.current = true;
    void boot.backend.actions.markTransferSeen(r.key).catch((e: unknown) => boot.report("markTransferSeen", e));
  }, [r?.key]);
  if (!r || params.kind !== "transfer") {
    return (
      <div class="screen" data-screen="activity-detail">
        <Head title="RECORD NO LONGER AVAILABLE" />
      </div>
    );
  }
  const failed = !r.ok && !r.declinedBy && !r.cancelledBy;
  const failure = failed ? failureText(r) : null;
  const when = new Date(toMs(r.at));
  const pad = (n: number) => String(n).padStart(2, "0");
  return (
    <div class="screen" data-screen="activity-detail">
      <Head caption={`${r.direction === "sent" ? "SENT TO" : "RECEIVED FROM"} ${r.peer.toUpperCase()}`} title={r.peer} />
      <p>
        {statusLine(r)} · {relativeTime(toMs(r.at), Date.now())}
      </p>
      {failure ? (
        <ErrorNote text={r.direction === "received" ? receiverFailure(failure, settings.downloadDir) : failure} />
      ) : null}
      <div class="cells">
        <div class="cell">
          <span class="caption">FILES</span>
          <span class="v">{r.files.length}</span>
        </div>
        <div class="cell">
          <span class="caption">SIZE</span>
          <span class="v">{formatSize(r.totalBytes)}</span>
        </div>
        <div class="cell">
          <span class="caption">TIER</span>
          <span class="v">{r.tier ?? "—"}</span>
        </div>
        <div class="cell">
          <span class="caption">TOOK</span>
          <span class="v">{r.durationSecs > 0 ? `${r.durationSecs} s` : "—"}</span>
        </div>
      </div>
      {r.messageText ? (
        <Section title="MESSAGE">
          <p>{r.messageText}</p>
        </Section>
      ) : null}
      <Section title="CONTENTS">
        {r.files.map((f, i) => (
          <div class="kv" key={i}>
            <span>{f.name}</span>
            <span class="k">{formatSize(f.size)}</span>
          </div>
        ))}
      </Section>
      <Section title="DETAILS">
        <div class="kv">
          <span class="k">WHEN</span>
          <span>{`${when.getFullYear()}-${pad(when.getMonth() + 1)}-${pad(when.getDate())} ${pad(when.getHours())}:${pad(when.getMinutes())}`}</span>
        </div>
        <div class="kv">
          <span class="k">ROUTE</span>
          <span>{r.tier ? `${r.tier} path` : "Path not recorded"}</span>
        </div>
        <div class="kv">
          <span class="k">ENCRYPTION</span>
          <span>X25519 → AES-256-GCM</span>
        </div>
      </Section>
      <Section title="ACTIONS">
        {!commandBuilt("transfer_history_delete") ? (
          <Unavailable label="Remove from history" reason={NOT_BUILT_REASON} />
        ) : (
        <button
          class="btn ghost"
          onClick={() =>
            void confirmThen(
              "Remove from history?",
              "Only this list entry goes. The files themselves stay on disk, and the other device keeps its own record.",
              "Remove",
              async () => {
                try {
                  await boot.backend.actions.deleteTransferRecord(r.key);
                  router.back();
                } catch (e) {
                  await notify("Remove failed", textWithCode(e));
                }
              },
            )
          }
        >
          Remove from history
        </button>
        )}
      </Section>
    </div>
  );
}

function MailboxDetail({ id }: { id: string }) {
  const { boot, router } = usePage();
  const mailbox = useStore(boot.stores.mailbox);
  const account = useStore(boot.stores.account);
  const friends = useStore(boot.stores.friends);
  const [downloading, setDownloading] = useState(false);
  const item = (mailbox.inbox as InboxRow[]).find((m) => m.id === id);
  if (!item) {
    return (
      <div class="screen" data-screen="activity-detail">
        <Head title="RECORD NO LONGER AVAILABLE" />
      </div>
    );
  }
  const a = boot.backend.actions;
  const sender = memberName(item.fromAccount, account.accountId, friendHandles(friends.friends));
  const expires = new Date(toMs(item.expiresAt));
  const pad = (n: number) => String(n).padStart(2, "0");
  const download = async () => {
    if (downloading) return;
    setDownloading(true);
    try {
      const saved = await a.fetchMailboxItem(item.id);
      await notify("Downloaded", saved ? saved : "Saved to Downloads.");
    } catch (e) {
      await notify("Download failed", textWithCode(e));
    } finally {
      setDownloading(false);
    }
  };
  const decline = () =>
    confirmThen("Decline this delivery?", "It is deleted from the server unopened. This cannot be undone.", "Decline", async () => {
      try {
        await a.declineMailboxBatch([item.id]);
        router.back();
      } catch (e) {
        await notify("Decline failed", textWithCode(e));
      }
    });
  return (
    <div class="screen" data-screen="activity-detail" data-kind="mailbox" data-item={item.id}>
      <Head caption={`WAITING FROM ${sender.toUpperCase()}`} title={sender} />
      <p>{expiryText(toMs(item.expiresAt), Date.now())} · not downloaded yet</p>
      <div class="cells">
        <div class="cell">
          <span class="caption">FILES</span>
          <span class="v">{item.fileCount}</span>
        </div>
        <div class="cell">
          <span class="caption">SIZE</span>
          <span class="v">{formatSize(item.sizeBytes)}</span>
        </div>
        <div class="cell">
          <span class="caption">TIER</span>
          <span class="v">MAILBOX</span>
        </div>
        <div class="cell">
          <span class="caption">TOOK</span>
          <span class="v">—</span>
        </div>
      </div>
      <Section title="CONTENTS">
        <div class="kv">
          <span>{plural(item.fileCount, "file")}, sealed</span>
        </div>
      </Section>
      <Section title="DETAILS">
        <div class="kv">
          <span class="k">WHEN</span>
          <span>{`${expires.getFullYear()}-${pad(expires.getMonth() + 1)}-${pad(expires.getDate())} ${pad(expires.getHours())}:${pad(expires.getMinutes())}`}</span>
        </div>
        <div class="kv">
          <span class="k">ROUTE</span>
          <span>Zero-knowledge mailbox</span>
        </div>
        <div class="kv">
          <span class="k">ENCRYPTION</span>
          <span>X25519 → AES-256-GCM</span>
        </div>
      </Section>
      <Section title="ACTIONS">
        <button class="btn primary" data-action="download" disabled={downloading} onClick={() => void download()}>
          {downloading ? "Downloading…" : "Download to this device"}
        </button>
        <button class="btn ghost" data-action="decline" onClick={() => void decline()}>
          Decline and delete it unopened
        </button>
      </Section>
    </div>
  );
}

function DetailScreen({ params }: { params: Record<string, unknown> }) {
  return params.kind === "mailbox" ? <MailboxDetail id={String(params.id ?? "")} /> : <Detail params={params} />;
}

registerScreen("/(tabs)/activity", Activity);
registerScreen("/activity/detail", DetailScreen);
