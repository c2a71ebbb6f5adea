// Quick share: show a code or enter someone's, the six-word check, and the
// screen of a share link received from someone.
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { FeedEvent } from "../backend/feed";
import { createStore } from "../backend/store";
import { isNotBuilt } from "../backend/logging";
import { kindOf, textWithCode } from "../errors/classify";
import { ErrorNote, qrModules, showToast, Unavailable } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay, registerScreen } from "../ui/registry";
import { EndQuickShareRow } from "./quick-share-row";
import { expiryText, Head, quickShareEndText, quickShareRow, quickShareSession, sendTargets, typedCodePeer } from "./common";
import { useCountdown, Words } from "./pairing";

export interface ArmedCode {
  payload: string;
  numericCode: string;
  expiresAtMs: number;
}

export type CodeState = "failed" | "handedOff" | "expired" | "radioLost" | "live" | "arming" | "cancelled";

/** The state of the code view from the code, how it was disarmed, and the time. */
export function codeState(code: ArmedCode | null, disarmed: string | null, failed: boolean, now: number): CodeState {
  if (failed) return "failed";
  if (disarmed === "consumed") return "handedOff";
  if (disarmed === "expired") return "expired";
  if (disarmed === "radio-lost") return "radioLost";
  if (disarmed !== null) return "cancelled";
  if (!code) return "arming";
  return now >= code.expiresAtMs ? "expired" : "live";
}

const STATE_TEXTS: Partial<Record<CodeState, string>> = {
  arming: "Making a code…",
  expired: "This code has expired. Nobody can use it any more.",
  cancelled: "This code was turned off. Nobody can use it any more.",
  radioLost: "This code stopped being broadcast to nearby devices. It comes back on its own if Bluetooth returns.",
  handedOff: "Someone used the code — getting your file picker ready.",
};

export const REASON_TEXTS: Readonly<Record<string, string>> = {
  "sas-mismatch":
    "The other screen reported that the six words did not match, so nothing was sent. That can mean someone else was in the middle of the connection, or that the words were read off the wrong screen. Check with the other person before trying again.",
  "locked-out": "The six words were checked three times and never matched, so this code is dead. Only a fresh code from the other device can start it again.",
  declined: "The other device stopped the hand-off, so nothing was sent. If that was not deliberate, ask them for a new code.",
  "timed-out": "Nobody answered in time, so nothing was sent. Ask the other device for a new code.",
  "handshake-failed": "The two devices could not agree on an encrypted link, so nothing was sent. Ask the other device for a new code.",
  "link-lost":
    "The connection dropped before anything was sent. Nothing was refused — check both devices are on the same network or close together, then ask for a new code.",
};

const reasonText = (ev: FeedEvent) => REASON_TEXTS[String(ev.reason ?? "")] ?? String(ev.error ?? "");

function armedOf(v: unknown): ArmedCode | null {
  const o = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
  if (typeof o.payload !== "string" || o.payload === "") return null;
  return { payload: o.payload, numericCode: String(o.numericCode ?? ""), expiresAtMs: Number(o.expiresAtMs) || 0 };
}

export function QrImage({ value, side }: { value: string; side: number }) {
  const modules = useMemo(() => qrModules(value), [value]);
  const n = modules.length + 8;
  const d = modules.flatMap((row, r) => row.map((dark, c) => (dark ? `M${c + 4} ${r + 4}h1v1h-1z` : ""))).join("");
  return (
    <svg class="qr-box" data-qr={value} width={side} height={side} viewBox={`0 0 ${n} ${n}`} shape-rendering="crispEdges" role="img" aria-label="QR code">
      <rect width={n} height={n} fill="#ffffff" />
      <path d={d} fill="#0a0a0b" />
    </svg>
  );
}

export { EndQuickShareRow };

/** The waiting code entry: settled by the six-word check. */
const sasWaiter = createStore<{ resolve: () => void; reject: (text: string) => void } | null>(null);

export function endText(reason: string, peerName: unknown): string {
  const name = typeof peerName === "string" && peerName ? peerName : "Their device";
  const texts: Record<string, string> = {
    "peer-end": `${name} ended the quick share. Ask them for a new code if there is more to send.`,
    "local-end": "You ended this quick share. Show or read a new code when you want to send more.",
    idle: "This quick share closed on its own after a long quiet spell. Neither of you ended it — ask for a new code whenever you are ready.",
  };
  return texts[reason] ?? "This quick share is over. Ask for a new code if there is more to send.";
}

/** The quick-share session for the whole page: who joined this device's code
 * (then this side picks the files), and when a share ended. */
function QuickShareKeeper() {
  const { boot, router } = usePage();
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type === "quick-share-established") {
          const peer = String(ev.peerDeviceId ?? "");
          if (peer === "") return;
          if (peer === typedCodePeer.get()) {
            if (quickShareSession.get()?.peer !== peer) quickShareSession.set({ peer, sending: false });
            return;
          }
          quickShareSession.set({ peer, sending: true });
          quickShareEndText.set(null);
          sendTargets.set([quickShareRow(peer)]);
          router.push("/transfer/compose");
        } else if (ev.type === "quick-share-session-ended") {
          const s = quickShareSession.get();
          if (!s || s.peer === ev.peerDeviceId) quickShareSession.set(null);
          if (typedCodePeer.get() !== ev.peerDeviceId) quickShareEndText.set(endText(String(ev.reason), ev.peerName));
        }
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  return null;
}

function CodeView({ onTyped }: { onTyped: () => void }) {
  const { boot, router } = usePage();
  const a = boot.backend.actions;
  const account = useStore(boot.stores.account);
  const session = useStore(quickShareSession);
  const [code, setCode] = useState<ArmedCode | null>(null);
  const [disarmed, setDisarmed] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const ended = useStore(quickShareEndText);
  const [bleDown, setBleDown] = useState(false);
  const [now, setNow] = useState(Date.now());
  const show = async () => {
    setDisarmed(null);
    setFailure(null);
    quickShareEndText.set(null);
    try {
      const armed = armedOf(await a.quickShareShow());
      if (armed) setCode(armed);
    } catch (e) {
      setFailure(isNotBuilt(e) ? null : textWithCode(e));
      if (isNotBuilt(e)) setDisarmed("unavailable");
    }
  };
  useEffect(() => {
    // Back on this screen with someone joined: the share stays; a new code would end it.
    if (!quickShareSession.get()?.sending) void show();
    const tick = window.setInterval(() => setNow(Date.now()), 1000);
    let off: (() => void) | null = null;
    let gone = false;
    void a
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type === "quick-share-armed") {
          const armed = armedOf(ev);
          if (armed) {
            setCode(armed);
            setDisarmed(null);
            setFailure(null);
          }
        } else if (ev.type === "quick-share-disarmed") setDisarmed(String(ev.reason ?? "cancelled"));
        else if (ev.type === "quick-share-lane-down" && ev.lane === "ble") setBleDown(true);
        else if (ev.type === "quick-share-failed") setFailure(`That code was used, but the transfer never started. ${reasonText(ev)}`);
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
      window.clearInterval(tick);
    };
  }, []);
  const joined = session?.sending ? session.peer : null;
  const state = joined ? "handedOff" : codeState(code, disarmed, failure !== null, now);
  const again = state !== "live" && state !== "arming" && state !== "handedOff";
  return (
    <div class="screen" data-screen="quick-share" data-code-state={state}>
      <Head caption="QUICK SHARE" title="Show a code" />
      <p>Whoever scans this — or types the six digits — receives from you. You pick the files once they have joined.</p>
      {joined ? null : state === "live" && code ? (
        <div class="card qr-card">
          <QrImage value={code.payload} side={200} />
          <div class="caption">OR TYPE THESE SIX DIGITS</div>
          <div class="code-digits" data-digits>
            {code.numericCode}
          </div>
          <div class="caption" data-expiry>
            {expiryText(code.expiresAtMs, now).toUpperCase()}
          </div>
          <p class="note">A new code ends the shares the old one started.</p>
          <p class="note">The digits only pick out a nearby device showing them. They are not a password, and they do not prove who is on the other end.</p>
          {bleDown ? <p class="note">Bluetooth does not carry this code here. It is still reachable over the network.</p> : null}
          <button
            class="btn"
            onClick={async () => {
              await a.quickShareCancel().catch((e: unknown) => boot.report("quickShareCancel", e));
              setCode(null);
              void show();
            }}
          >
            Make a fresh code
          </button>
        </div>
      ) : (
        <div class="card">
          <p data-code-text>{ended ?? (state === "failed" ? failure : disarmed === "unavailable" ? "NO CODE YET" : STATE_TEXTS[state])}</p>
          {again || ended ? (
            <button class="btn" onClick={() => void show()}>
              Show a new code
            </button>
          ) : null}
        </div>
      )}
      {session?.sending ? (
        <div class="card">
          <p>Their device is connected and waiting for you to pick files. Nothing is sent until you do.</p>
          <button
            class="btn primary"
            data-action="choose"
            onClick={() => {
              sendTargets.set([quickShareRow(session.peer)]);
              router.push("/transfer/files");
            }}
          >
            Choose what to send
          </button>
        </div>
      ) : null}
      <div class="row">
        <button class="btn" onClick={onTyped}>
          Type their code
        </button>
        {account.hasAccount ? (
          <button class="btn ghost" onClick={() => router.push("/transfer/share")}>
            Create a public link
          </button>
        ) : null}
      </div>
      <EndQuickShareRow />
      <div class="caption foot">NO ACCOUNT NEEDED · END-TO-END ENCRYPTED · NOTHING IS SAVED ABOUT THEM</div>
    </div>
  );
}

export type ReceivePhase = "looking" | "connecting" | "joined" | "offered";

/** What the receiving side of a typed code knows of the share so far. */
export interface Receiving {
  peer: string;
  phase: ReceivePhase;
  sessionId: string | null;
  failure: string | null;
  ended: string | null;
  received: number | null;
  cancelledBy: "local" | "peer" | null;
}

/** One feed event applied to the receiving side; events of other peers change nothing. */
export function applyReceiving(r: Receiving, ev: FeedEvent): Receiving {
  const mine = String(ev.peerDeviceId ?? ev.deviceId ?? "") === r.peer;
  switch (ev.type) {
    case "quick-share-established":
      return mine ? { ...r, phase: r.phase === "offered" ? r.phase : "joined" } : r;
    case "quick-share-incoming":
      return mine ? { ...r, phase: "offered", sessionId: String(ev.sessionId ?? ""), received: null, cancelledBy: null } : r;
    case "quick-share-done":
      return mine ? { ...r, received: (r.received ?? 0) + (Number(ev.fileCount) || 0), cancelledBy: null } : r;
    case "transfer-cancelled":
      return r.sessionId !== null && ev.sessionId === r.sessionId ? { ...r, phase: "joined", cancelledBy: ev.by === "local" ? "local" : "peer" } : r;
    case "quick-share-session-ended":
      return mine && r.ended === null ? { ...r, ended: endText(String(ev.reason), ev.peerName) } : r;
    default:
      return r;
  }
}

function ReceivingView({ r, name, onBack }: { r: Receiving; name: string; onBack: () => void }) {
  const over = r.failure !== null || r.ended !== null;
  const concluded = over || r.received !== null || r.cancelledBy !== null;
  const title = r.ended
    ? "That quick share is over"
    : r.failure
      ? "That did not work"
      : r.received !== null
        ? "That is everything"
        : r.phase === "looking"
          ? "Finding their device"
          : r.phase === "connecting"
            ? "Connecting"
            : "Waiting for their files";
  const line = r.failure
    ? r.failure
    : r.ended
      ? r.ended
      : r.cancelledBy
        ? `${r.cancelledBy === "local" ? "You cancelled this transfer." : `${name || "The other device"} cancelled the transfer.`} You are still connected, so they can pick something else and send it — or go back to your code.`
        : r.received !== null
          ? `Received ${r.received} ${r.received === 1 ? "file" : "files"} ✓`
          : r.phase === "looking"
            ? "Looking for their device over Bluetooth…"
            : r.phase === "connecting"
              ? "Setting up an encrypted link…"
              : r.phase === "joined"
                ? "Connected — waiting for their file. They are choosing what to send, and that takes as long as they need."
                : "They have chosen. Answer the prompt to save the files, or turn it down.";
  return (
    <div class="screen" data-screen="quick-share-receiving" data-phase={r.phase} data-concluded={concluded ? "1" : undefined}>
      <div class="caption">QUICK SHARE · RECEIVING</div>
      <h1>{title}</h1>
      <div class="card">
        <div class="row">
          <span class="name grow">{name.toUpperCase()}</span>
          {concluded ? null : <span class="spinner" aria-hidden="true" />}
        </div>
        {r.failure ? <ErrorNote text={r.failure} /> : <p data-receiving-line>{line}</p>}
      </div>
      {concluded ? null : <p class="note">Nothing is saved until you accept. You are shown the file names and sizes first.</p>}
      {over || r.cancelledBy ? (
        <button class="btn" onClick={onBack}>
          Back to your code
        </button>
      ) : null}
      <EndQuickShareRow />
    </div>
  );
}

function TypedCode({ onBack }: { onBack: () => void }) {
  const { boot } = usePage();
  const devices = useStore(boot.stores.devices);
  const [digits, setDigits] = useState("");
  const [finding, setFinding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [receiving, setReceiving] = useState<Receiving | null>(null);
  const receivingRef = useRef(receiving);
  receivingRef.current = receiving;
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    const seenWindows = new Set<string>();
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        const r = receivingRef.current;
        if (!r) return;
        if (ev.type === "quick-share-failed") {
          const w = String(ev.windowId ?? "");
          if (seenWindows.has(w) || r.failure !== null) return;
          seenWindows.add(w);
          const text =
            r.phase === "looking" && ev.reason === "link-lost"
              ? "Could not reach their device over Bluetooth. Ask them for a new code."
              : `That code never turned into a transfer. ${reasonText(ev)}`;
          setReceiving((x) => (x ? { ...x, failure: text } : x));
          return;
        }
        setReceiving((x) => (x ? applyReceiving(x, ev) : x));
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  const find = async () => {
    setFinding(true);
    setError(null);
    try {
      const id = await boot.backend.actions.quickShareBeginFromCode(digits);
      typedCodePeer.set(id);
      setReceiving({ peer: id, phase: "connecting", sessionId: null, failure: null, ended: null, received: null, cancelledBy: null });
      await new Promise<void>((resolve, reject) => sasWaiter.set({ resolve, reject: (t) => reject(new Error(t)) }));
      quickShareSession.set({ peer: id, sending: false });
      setReceiving((x) => (x && x.phase === "connecting" ? { ...x, phase: "joined" } : x));
    } catch (e) {
      typedCodePeer.set(null);
      setReceiving(null);
      setError(e instanceof Error && !("code" in e) ? e.message : textWithCode(e));
    } finally {
      setFinding(false);
    }
  };
  if (receiving && !finding) {
    const row = devices.find((d) => d.deviceId === receiving.peer);
    return (
      <ReceivingView
        r={receiving}
        name={row?.name ?? quickShareRow(receiving.peer).name}
        onBack={() => {
          typedCodePeer.set(null);
          setReceiving(null);
          onBack();
        }}
      />
    );
  }
  return (
    <div class="screen" data-screen="quick-share-typed">
      <div class="caption">QUICK SHARE · TYPED CODE</div>
      <h1>Enter their code</h1>
      <p>On the device with the files, open Quick Share and read off the 6 digits beside the code it shows.</p>
      <input
        class="field code-field"
        inputMode="numeric"
        aria-label="Their code"
        value={digits}
        onInput={(e) => setDigits((e.target as HTMLInputElement).value.replace(/\D/g, "").slice(0, 6))}
      />
      <div class="row">
        <button class="btn primary" data-action="find" disabled={digits.length !== 6 || finding} onClick={() => void find()}>
          {finding ? "Finding…" : "Find their device"}
        </button>
        <button class="btn ghost" onClick={onBack}>
          Back to your code
        </button>
      </div>
      {finding ? <p class="note">Asking over Bluetooth and the local network. This can take up to 20 seconds.</p> : null}
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

function QuickShare() {
  const [typed, setTyped] = useState(false);
  return typed ? <TypedCode onBack={() => setTyped(false)} /> : <CodeView onTyped={() => setTyped(true)} />;
}

function SixWordCheck() {
  const { boot } = usePage();
  const [shown, setShown] = useState<{ sas: string[]; at: number; windowId: string } | null>(null);
  const [stopped, setStopped] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const left = useCountdown(shown?.at ?? 0);
  const stop = (text: string) => {
    setStopped(text);
    sasWaiter.get()?.reject(text);
    sasWaiter.set(null);
  };
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    const seenWindows = new Set<string>();
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type === "quick-share-sas-ready" && !shownRef.current) {
          setStopped(null);
          setShown({ sas: Array.isArray(ev.sas) ? ev.sas.map(String) : [], at: Date.now(), windowId: String(ev.windowId ?? "") });
        } else if (ev.type === "quick-share-failed" && shownRef.current) {
          const w = String(ev.windowId ?? "");
          if (seenWindows.has(w)) return;
          seenWindows.add(w);
          stop(`That code never got as far as a transfer, so nothing was sent. ${reasonText(ev)}`);
        }
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  if (!shown) return null;
  const close = () => {
    setShown(null);
    setStopped(null);
  };
  if (stopped !== null) {
    return (
      <div class="overlay" role="dialog" data-overlay="six-word-check" data-phase="stopped">
        <div class="sheet">
          <h1>Transfer stopped</h1>
          <p>{stopped}</p>
          <button
            class="btn"
            onClick={() => {
              void boot.backend.actions.quickShareCancel().catch((e: unknown) => boot.report("quickShareCancel", e));
              close();
            }}
          >
            Close
          </button>
        </div>
      </div>
    );
  }
  const confirm = async () => {
    setBusy(true);
    try {
      await boot.backend.actions.quickShareConfirmSas(shown.sas);
      sasWaiter.get()?.resolve();
      sasWaiter.set(null);
      close();
    } catch (e) {
      const kind = typeof e === "object" && e !== null ? (e as { code?: unknown }).code : null;
      if (kind === "VerificationFailed")
        stop("Those words did not match, so nothing was sent and this code is dead. There is no second attempt on it — the other device has to show a new code.");
      else if (kind === "Protocol") stop(kindOf(e) === "quick-sas-ambiguous" ? textWithCode(e) : "That code is no longer active — ask the other device for a fresh one.");
      else stop(textWithCode(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="overlay" role="dialog" data-overlay="six-word-check" data-phase="words">
      <div class="sheet">
        <div class="caption">QUICK SHARE · SIX-WORD CHECK</div>
        <h1>Do both screens show these six words?</h1>
        <p>
          The code only picked out a device. These six words are what says who is actually on the other end — read them out and check the other screen
          shows the same six, in the same order.
        </p>
        <div class="caption">BOTH DEVICES MUST SHOW THE SAME 6 WORDS</div>
        <Words list={shown.sas} />
        <button class="btn primary" data-action="confirm" disabled={left > 0 || busy} onClick={() => void confirm()}>
          {left > 0 ? "Compare the words first…" : "They match — continue"}
        </button>
        <button
          class="btn ghost"
          data-action="mismatch"
          onClick={() => {
            // Only this device's words go: the code stays up for the device it was meant for.
            const dismiss = shown.windowId ? boot.backend.actions.cancelPairing(shown.windowId) : boot.backend.actions.quickShareCancel();
            void dismiss.catch((e: unknown) => boot.report("quickShareDismiss", e));
            stop("You said the words did not match, so nothing was sent to that device. Your code is still up for the device you meant.");
          }}
        >
          They don't match — stop
        </button>
        <p class="note">If you did not just scan or type a code, stop: anyone who worked out the six digits can make this appear.</p>
      </div>
    </div>
  );
}

function ShareAccept({ params }: { params: Record<string, unknown> }) {
  const { boot } = usePage();
  const id = typeof params.shareId === "string" ? params.shareId : "";
  const [url, setUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    void boot.backend.actions.shareLinkUrl(id).then(setUrl);
  }, [id]);
  return (
    <div class="screen" data-screen="share-accept">
      <Head caption="SHARED WITH YOU" title="Open this share" />
      <p>The files are sealed. The one-time password you were sent unlocks them in your browser — this app never sees it, and neither does the server.</p>
      <div class="kv">
        <span class="k">SHARE ID</span>
        <span class="mono">{id}</span>
      </div>
      <div class="kv">
        <span class="k">LINK</span>
        <span class="mono" data-share-url>
          {url ?? "Resolving…"}
        </span>
      </div>
      {url ? <QrImage value={url} side={160} /> : null}
      <div class="row">
        {!commandBuilt("open_external") ? (
          <Unavailable label="Open in browser" reason={NOT_BUILT_REASON} />
        ) : (
          <button class="btn primary" disabled={!url} onClick={() => url && void boot.backend.actions.openExternal(url).catch((e: unknown) => boot.report("openExternal", e))}>
            Open in browser
          </button>
        )}
        {!commandBuilt("clipboard_copy_text") ? (
          <Unavailable label="Copy link" reason={NOT_BUILT_REASON} />
        ) : (
        <button
          class="btn ghost"
          disabled={!url}
          onClick={() =>
            url &&
            void boot.backend.actions.copyText(url).then(
              () => {
                setCopied(true);
                showToast("Copied");
              },
              (e: unknown) => boot.report("copy link", e),
            )
          }
        >
          {copied ? "Copied" : "Copy link"}
        </button>
        )}
      </div>
      <p class="note">
        A share link expires on its own, and whoever created it can revoke it at any time. If the page says it cannot be opened, ask them for a new one —
        the message is the same for a wrong password and an expired link, on purpose.
      </p>
    </div>
  );
}

registerScreen("/transfer/quick-share", QuickShare);
registerScreen("/transfer/share-accept", ShareAccept);
registerOverlay("six-word-check", () => (
  <>
    <QuickShareKeeper />
    <SixWordCheck />
  </>
));
