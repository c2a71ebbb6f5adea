// Transfer progress: the progress screen with its controls, and the bar
// that follows the running transfer from every other screen.
import { useEffect, useState } from "preact/hooks";
import { type Friend, friendName } from "../backend/devices";
import type { FeedEvent } from "../backend/feed";
import { formatSize, isFinished, type ActiveTransfer } from "../backend/transfers";
import { blockedText, textWithCode } from "../errors/classify";
import { receiverFailure } from "../errors/rules";
import { confirmThen, ErrorNote, notify } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay, registerScreen } from "../ui/registry";
import { currentParams, currentPath } from "../ui/router";
import { Head, plural, Section } from "./common";
import { EndQuickShareRow } from "./quick-share-row";

/** What the feed says about one transfer beyond its row. */
export interface Controls {
  sent: Record<string, number>;
  dropped: string | null;
  blocked: { reason: string; side: "this-device" | "peer" } | null;
  resumeOffset: number | null;
  cancelledBy: "local" | "peer" | null;
  paused: boolean;
}

export const NO_CONTROLS: Controls = { sent: {}, dropped: null, blocked: null, resumeOffset: null, cancelledBy: null, paused: false };

export function applyControlEvent(c: Controls, ev: FeedEvent): Controls {
  switch (ev.type) {
    case "bytes-sent": {
      const f = String(ev.fileId ?? "");
      const n = Number(ev.bytesSent) || 0;
      return n > (c.sent[f] ?? 0) ? { ...c, sent: { ...c.sent, [f]: n } } : c;
    }
    case "path-dropped":
      return { ...c, dropped: String(ev.fileId ?? "") };
    case "path-restored":
      return { ...c, dropped: null, resumeOffset: ev.fileId ? Number(ev.resumedAt) || 0 : c.resumeOffset };
    case "transfer-blocked":
      return { ...c, blocked: { reason: String(ev.reason), side: ev.side === "this-device" ? "this-device" : "peer" } };
    case "transfer-resumed":
      return { ...c, blocked: null, resumeOffset: Number(ev.offset) || 0 };
    case "transfer-cancelled":
      return { ...c, cancelledBy: ev.by === "local" ? "local" : "peer" };
    default:
      return c;
  }
}

export const percentOf = (t: Pick<ActiveTransfer, "doneBytes" | "totalBytes">) => (t.totalBytes > 0 ? Math.floor((t.doneBytes / t.totalBytes) * 100) : 0);

function useControls(id: string | undefined): [Controls, (fn: (c: Controls) => Controls) => void] {
  const { boot } = usePage();
  const [c, setC] = useState<Controls>(NO_CONTROLS);
  useEffect(() => {
    setC(NO_CONTROLS);
    if (!id) return;
    let off: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.sessionId === id) setC((prev) => applyControlEvent(prev, ev));
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [id]);
  return [c, setC];
}

function cancelText(t: ActiveTransfer): string {
  return t.direction === "received"
    ? "The files already received stay on this device; the rest is dropped."
    : "The files already sent stay on the other device; the rest is dropped.";
}

function Progress({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const { active, followedBy } = useStore(boot.stores.transfers);
  const settings = useStore(boot.stores.settings);
  // Opened for an offer: the session that carries its files once it starts.
  const id = typeof params.id === "string" ? (followedBy[params.id] ?? params.id) : undefined;
  const t =
    (id !== undefined ? active.find((r) => r.id === id) : undefined) ??
    (id !== undefined ? undefined : active.find((r) => r.state === "running" || r.state === "pending") ?? active[0]);
  const [c, setC] = useControls(t?.id);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const a = boot.backend.actions;
  // A finished row stays in its final state while it is shown; leaving the
  // screen hands it to Activity.
  const finishedId = t && isFinished(t) ? t.id : null;
  useEffect(() => {
    if (!finishedId) return;
    return () => void a.dismissTransfer(finishedId);
  }, [finishedId]);

  // While held up, the committed offset of the first unfinished file tells where it resumes.
  const heldUp = !!t && (c.paused || c.dropped !== null || c.blocked !== null);
  const firstOpen = t?.items.find((i) => i.status !== "done")?.key;
  useEffect(() => {
    if (!heldUp || !t || !firstOpen) return;
    a.getCommittedOffset(t.id, firstOpen).then(
      (n: number) => setC((prev) => ({ ...prev, resumeOffset: n })),
      () => {},
    );
  }, [heldUp, firstOpen]);

  if (!t) {
    return (
      <div class="screen" data-screen="progress">
        <Head caption="NO TRANSFER RUNNING" title="Finished transfers are in Activity." />
      </div>
    );
  }
  if (c.cancelledBy) {
    return (
      <div class="screen" data-screen="progress" data-state="cancelled">
        <Head caption="TRANSFER CANCELLED" title={c.cancelledBy === "local" ? "You cancelled this transfer." : `${t.peer || "The other device"} cancelled the transfer.`} />
        <p>Whatever had already arrived is still on the other device.</p>
        <button class="btn primary" onClick={() => router.reset()}>
          Done
        </button>
      </div>
    );
  }
  const control = async (what: "pause" | "resume" | "cancel" | "cancel-offer") => {
    setBusy(true);
    setError(null);
    try {
      if (what === "pause") {
        await a.pauseTransfer(t.id);
        setC((p) => ({ ...p, paused: true }));
      } else if (what === "resume") {
        await a.resumeTransfer(t.id);
        setC((p) => ({ ...p, paused: false, resumeOffset: null }));
      } else if (what === "cancel-offer") {
        await a.cancelTransferOffer(t.id);
        router.reset();
      } else {
        await a.cancelTransfer(t.id);
        router.reset();
      }
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setBusy(false);
    }
  };
  const to = t.direction === "sent" ? "TO" : "FROM";
  const peer = t.peer.toUpperCase();
  const caption = t.state === "complete" ? "TRANSFER COMPLETE" : t.state === "failed" ? `TRANSFER FAILED · ${to} ${peer}` : `TRANSFERRING ${to} ${peer}`;
  const title =
    t.state === "complete"
      ? "Done"
      : t.state === "failed"
        ? t.direction === "sent"
          ? "Not sent"
          : "Not received"
        : `${t.direction === "sent" ? "Sending" : "Receiving"} ${plural(t.items.length, "item")}`;
  const sentBytes = Object.values(c.sent).reduce((n, v) => n + v, 0);
  const donePart = t.totalBytes > 0 ? Math.min(1, t.doneBytes / t.totalBytes) : t.state === "complete" ? 1 : 0;
  const sentPart = t.totalBytes > 0 ? Math.min(1, sentBytes / t.totalBytes) : 0;
  const running = t.state === "running" || t.state === "pending";
  const recipients = active.filter((r) => r.direction === "sent");
  const blocked = c.blocked ? blockedText(c.blocked.reason, c.blocked.side, t.peer) : null;
  return (
    <div class="screen" data-screen="progress" data-state={t.state}>
      <Head caption={caption} title={title} />
      {t.error ? <ErrorNote text={t.direction === "received" ? receiverFailure(t.error, settings.downloadDir) : t.error} /> : null}
      {c.paused ? <div class="caption">PAUSED BY YOU</div> : null}
      {blocked ? (
        <div class="card">
          <p>{blocked.text}</p>
          {blocked.remedy === "wifi" ? (
            <button class="btn" onClick={() => void a.openWifiSettings().catch((e: unknown) => boot.report("openWifiSettings", e))}>
              Open Wi-Fi settings
            </button>
          ) : null}
        </div>
      ) : null}
      <div class="bar" role="progressbar" aria-valuenow={percentOf(t)} aria-valuemin={0} aria-valuemax={100}>
        {sentPart > donePart ? <div class="sent" style={{ width: `${sentPart * 100}%` }} /> : null}
        <div class="done" style={{ width: `${donePart * 100}%` }} />
      </div>
      <div class="row between">
        <span class="mono" data-bytes>
          {formatSize(t.doneBytes)} / {formatSize(t.totalBytes)}
        </span>
        <span class="mono" data-rate>
          {t.bytesPerSec && running && !c.paused ? `${formatSize(t.bytesPerSec)}/s · ` : ""}
          {percentOf(t)}%
        </span>
      </div>
      {sentBytes > 0 && running ? <div class="caption">{formatSize(sentBytes)} SENT · NOT YET CONFIRMED BY THEM</div> : null}
      {c.resumeOffset !== null && running ? <div class="caption">RESUMES AT {formatSize(c.resumeOffset)} · CONFIRMED BY THEM</div> : null}
      {recipients.length > 1 ? (
        <Section title="RECIPIENTS">
          {recipients.map((r) => (
            <button class="list-row" key={r.id} onClick={() => router.replace({ pathname: "/transfer/progress", params: { id: r.id } })}>
              <span class="grow name">{r.peer}</span>
              <span class="caption">
                {r.state === "failed" ? (r.error ?? "FAILED").toUpperCase() : r.state === "complete" ? "DONE" : r.state === "pending" ? "WAITING FOR THEM" : `${percentOf(r)}%`}
              </span>
            </button>
          ))}
        </Section>
      ) : null}
      <Section title="ITEMS">
        {t.items.map((i) => (
          <div class="kv" key={i.key} data-item={i.status}>
            <span>{i.name}</span>
            <span class="k">
              {formatSize(i.size)} {i.status === "done" ? "✓" : i.status === "transferring" ? <span class="spinner" /> : "QUEUED"}
            </span>
          </div>
        ))}
      </Section>
      {t.state === "failed" ? (
        <div class="row">
          {t.direction === "sent" ? (
            <button class="btn primary" onClick={() => router.replace("/transfer/files")}>
              Send again
            </button>
          ) : null}
          <button class="btn ghost" onClick={() => router.dismissAll()}>
            Close
          </button>
        </div>
      ) : t.state === "complete" ? (
        <>
          {t.direction === "received" ? (
            <div class="caption">{settings.downloadDir ? `SAVED TO ${settings.downloadDir}` : "SAVED TO YOUR DOWNLOADS FOLDER"}</div>
          ) : null}
          <button class="btn primary" onClick={() => router.dismissAll()}>
            Done
          </button>
        </>
      ) : (
        <div class="row">
          {t.pausable ? (
            <button class="btn" disabled={busy} onClick={() => void control(c.paused ? "resume" : "pause")}>
              {c.paused ? "Resume transfer" : "Pause transfer"}
            </button>
          ) : null}
          {t.cancellable ? (
            <button class="btn ghost" disabled={busy} onClick={() => void confirmThen("Cancel transfer?", cancelText(t), "Cancel transfer", () => control("cancel"))}>
              Cancel transfer
            </button>
          ) : t.state === "pending" && t.direction === "sent" && settings.caps.cancelOffer ? (
            <>
              <button
                class="btn ghost"
                data-action="cancel-offer"
                disabled={busy}
                onClick={() =>
                  void confirmThen("Cancel transfer?", "Nothing has been sent yet. Their device is told as soon as it can be reached.", "Cancel transfer", () =>
                    control("cancel-offer"),
                  )
                }
              >
                Cancel transfer
              </button>
              <p>Waiting for {t.peer} to accept. If they never answer, it ends on its own.</p>
            </>
          ) : t.state === "pending" ? (
            <p>Waiting for {t.peer} to accept. There is no way to stop it from here yet — if they never answer, it ends on its own.</p>
          ) : (
            <p>{t.peer} accepted, so the files are on their way. There is no way to stop it from here yet.</p>
          )}
        </div>
      )}
      {error ? <ErrorNote text={error} /> : null}
      <EndQuickShareRow />
      <div class="caption foot">END-TO-END ENCRYPTED</div>
    </div>
  );
}

function ActiveTransferBar() {
  const { boot, router } = usePage();
  const { active, followedBy } = useStore(boot.stores.transfers);
  const settings = useStore(boot.stores.settings);
  const state = useStore(router.state);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = active.filter((r) => r.state === "pending" || r.state === "running");
  const opened = currentPath(state) === "/transfer/progress" ? currentParams(state).id : undefined;
  const shownId = typeof opened === "string" ? (followedBy[opened] ?? opened) : opened;
  const onProgress = currentPath(state) === "/transfer/progress";
  const t = live[0];
  // A receive that failed while nobody watched its progress screen: said
  // here until it is opened or put away, since nothing else would say it.
  const failed = t ? undefined : active.find((r) => r.direction === "received" && r.state === "failed" && !r.cancelled);
  if (failed) {
    if (onProgress && (shownId ?? failed.id) === failed.id) return null;
    const open = () => router.push({ pathname: "/transfer/progress", params: { id: failed.id } });
    return (
      <div class="active-bar failed" data-bar="active-transfer" data-state="failed" role="alert" onClick={open}>
        <button class="plain grow" data-action="open" onClick={(e) => (e.stopPropagation(), open())}>
          <span class="name">Not received from {failed.peer || "the other device"}</span>
          <ErrorNote text={receiverFailure(failed.error ?? "The transfer stopped before everything arrived.", settings.downloadDir)} />
        </button>
        <button class="btn ghost" data-action="dismiss" onClick={(e) => (e.stopPropagation(), void boot.backend.actions.dismissTransfer(failed.id))}>
          Close
        </button>
      </div>
    );
  }
  if (!t) return null;
  if (onProgress && (shownId ?? t.id) === t.id) return null;
  const offer = !t.cancellable && t.direction === "sent" && t.state === "pending" && settings.caps.cancelOffer;
  const stop = () =>
    void confirmThen(
      "Cancel transfer?",
      offer ? "Nothing has been sent yet. Their device is told as soon as it can be reached." : cancelText(t),
      "Cancel transfer",
      async () => {
        setBusy(true);
        setError(null);
        try {
          if (offer) await boot.backend.actions.cancelTransferOffer(t.id);
          else await boot.backend.actions.cancelTransfer(t.id);
          router.reset();
        } catch (e) {
          setError(textWithCode(e));
        } finally {
          setBusy(false);
        }
      },
    );
  const open = () => router.push({ pathname: "/transfer/progress", params: { id: t.id } });
  return (
    <div class="active-bar" data-bar="active-transfer" data-state={t.state} onClick={open}>
      <button class="plain grow" data-action="open" onClick={(e) => (e.stopPropagation(), open())}>
        <span>
          {t.direction === "sent" ? "Sending to" : "Receiving from"} {t.peer}
        </span>{" "}
        <span class="mono">
          {percentOf(t)}%{live.length > 1 ? ` · +${live.length - 1} more` : ""}
        </span>
      </button>
      {t.cancellable || offer ? (
        <button class="btn ghost" data-action="stop" aria-label="Stop this transfer" disabled={busy} onClick={(e) => (e.stopPropagation(), stop())}>
          Stop
        </button>
      ) : null}
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

registerScreen("/transfer/progress", Progress);
registerOverlay("active-transfer-bar", ActiveTransferBar);

/** Who a delivery-failed prompt names: the offer's row, the friend, else the account's short id. */
export function fallbackPeerName(ev: { offerId: string; peerAccount: string }, active: readonly ActiveTransfer[], friends: readonly Friend[]): string {
  const row = active.find((r) => r.id === ev.offerId);
  if (row?.peer) return row.peer;
  return friendName(friends.find((f) => f.account_id === ev.peerAccount) ?? { account_id: ev.peerAccount });
}

// An offer that found no live path: try again, or leave its files sealed in the recipient's mailbox.
function DeliveryFailed() {
  const { boot } = usePage();
  const { active } = useStore(boot.stores.transfers);
  const { friends } = useStore(boot.stores.friends);
  const [shown, setShown] = useState<{ offerId: string; peerAccount: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type !== "transfer-fallback" || !ev.offerId) return;
        setShown({ offerId: String(ev.offerId), peerAccount: String(ev.peerAccount ?? "") });
        setError(null);
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  if (!shown) return null;
  const name = fallbackPeerName(shown, active, friends);
  const act = async (what: "retry" | "mailbox") => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const a = boot.backend.actions;
      if (what === "retry") await a.retryOfferSend(shown.offerId);
      else await a.sendOfferFilesViaMailbox(shown.offerId);
      setShown(null);
      if (what === "mailbox") await notify("Left in the mailbox", `It stays sealed on the server until ${name} picks it up.`);
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="full-page" role="dialog" data-overlay="delivery-failed" data-offer={shown.offerId}>
      <div class="caption">COULD NOT DELIVER DIRECTLY</div>
      <h1>Try again, or leave it in their mailbox?</h1>
      <p>We could not reach {name} on any live path. The mailbox keeps the files sealed on the server until they pick them up.</p>
      <div class="row">
        <button class="btn" data-action="retry" disabled={busy} onClick={() => void act("retry")}>
          Try again
        </button>
        <button class="btn primary" data-action="mailbox" disabled={busy} onClick={() => void act("mailbox")}>
          {busy ? <span class="spinner" /> : null}
          Leave it in their mailbox
        </button>
        <button class="btn ghost" data-action="not-now" disabled={busy} onClick={() => setShown(null)}>
          Not now
        </button>
      </div>
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

registerOverlay("delivery-failed", DeliveryFailed);
