// The operating-system notifications of the full page: what arrived while
// the user was elsewhere (offers, received transfers, mailbox items), each
// posted once.
import type { Bootstrap } from "../backend/backend";
import type { InboxRow } from "../backend/state";
import { formatSize, type HistoryRow, type OfferRow } from "../backend/transfers";
import { listen, SHELL_FOCUS } from "../bridge/native";
import { registerFullPageService } from "../ui/registry";
import { friendHandles } from "./activity";
import { memberName } from "./common";

export interface OsPost {
  kind: "offer" | "transfer-done" | "transfer-failed" | "mailbox";
  tag: string;
  title: string;
  body: string;
}

/** The ids already told about, per source. */
export interface SeenIds {
  offers: ReadonlySet<string>;
  history: ReadonlySet<string>;
  mailbox: ReadonlySet<string>;
}

/** Received records, less those a side declined or cancelled: they are the user's own doing or no news. */
const noteworthy = (r: HistoryRow) => r.direction === "received" && !r.declinedBy && !r.cancelledBy;

export function seenNow(offers: readonly OfferRow[], history: readonly HistoryRow[], inbox: readonly InboxRow[]): SeenIds {
  return {
    offers: new Set(offers.map((o) => o.id)),
    history: new Set(history.filter((r) => r.direction === "received").map((r) => r.key)),
    mailbox: new Set(inbox.map((m) => m.id)),
  };
}

/** The posts for what is new since `seen`. */
export function postsSince(
  seen: SeenIds,
  offers: readonly OfferRow[],
  history: readonly HistoryRow[],
  inbox: readonly InboxRow[],
  sender: (account: string) => string,
): OsPost[] {
  const out: OsPost[] = [];
  for (const o of offers) {
    if (seen.offers.has(o.id)) continue;
    const n = o.files.length;
    out.push({ kind: "offer", tag: `offer:${o.id}`, title: o.peer || "Someone", body: `Wants to send ${n === 1 ? "1 file" : `${n} files`} · ${formatSize(o.totalBytes)}` });
  }
  for (const r of history) {
    if (!noteworthy(r) || seen.history.has(r.key)) continue;
    const peer = r.peer || "a device";
    out.push(
      r.ok
        ? { kind: "transfer-done", tag: `transfer:${r.key}`, title: `Received from ${peer}`, body: r.summary }
        : { kind: "transfer-failed", tag: `transfer:${r.key}`, title: `Transfer from ${peer} failed`, body: r.error || "It stopped before everything arrived." },
    );
  }
  for (const m of inbox) {
    if (seen.mailbox.has(m.id)) continue;
    out.push({ kind: "mailbox", tag: `mailbox:${m.id}`, title: "New file waiting", body: `From ${sender(m.fromAccount)} · ${m.summary}` });
  }
  return out;
}

/** Whether the user is looking at this page: its window shown and focused. */
function activeTracker(): () => boolean {
  let focused = typeof document === "undefined" || document.hasFocus();
  listen(SHELL_FOCUS, (p) => {
    focused = !(typeof p === "object" && p !== null && (p as { focused?: unknown }).focused === false);
  });
  if (typeof window !== "undefined") {
    window.addEventListener("focus", () => (focused = true));
    window.addEventListener("blur", () => (focused = false));
  }
  return () => focused && (typeof document === "undefined" || document.visibilityState === "visible");
}

export function startOsNotifications(boot: Bootstrap): void {
  const { transfers, mailbox, settings, account, friends } = boot.stores;
  const active = activeTracker();
  let seen = seenNow(transfers.get().offers, transfers.get().history, mailbox.get().inbox);
  let read = { history: false, inbox: false };
  const changed = () => {
    const t = transfers.get();
    const m = mailbox.get();
    const current = seenNow(t.offers, t.history, m.inbox);
    // The history and the mailbox are read after the page starts: what their
    // first reading brings was there before, and is not news.
    const since: SeenIds = {
      offers: seen.offers,
      history: read.history ? seen.history : current.history,
      mailbox: read.inbox ? seen.mailbox : current.mailbox,
    };
    read = { history: t.historyRead, inbox: m.inboxRead };
    seen = current;
    if (!settings.get().caps.osNotifications || active()) return;
    const handles = friendHandles(friends.get().friends);
    const self = account.get().accountId;
    for (const post of postsSince(since, t.offers, t.history, m.inbox, (a) => memberName(a, self, handles))) {
      void boot.backend.actions.notify(post).catch((e: unknown) => boot.report("os_notify", e));
    }
  };
  transfers.subscribe(changed);
  mailbox.subscribe(changed);
}

registerFullPageService(startOsNotifications);
