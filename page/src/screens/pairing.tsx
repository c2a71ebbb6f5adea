// The page-wide pairing prompt: compare six words, confirm or cancel.
import { ErrorNote } from "../ui/helpers";
import { useEffect, useState } from "preact/hooks";
import { createStore } from "../backend/store";
import type { FeedEvent } from "../backend/feed";
import { textWithCode } from "../errors/classify";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay } from "../ui/registry";

export const CONFIRM_DELAY_MS = 5000;
export const COUNTDOWN_STEP_MS = 250;

export interface PairingEntry {
  pairingId: string;
  deviceId: string;
  sas: string[];
  phase: "sas" | "waiting" | "verified" | "failed";
  error: string | null;
  shownAt: number;
}

export const pairingEntries = createStore<PairingEntry[]>([]);

const words = (v: unknown): string[] => (Array.isArray(v) ? v.filter((w): w is string => typeof w === "string") : []);

/** The entries after one feed event. */
export function applyPairingEvent(list: PairingEntry[], ev: FeedEvent, now: number): PairingEntry[] {
  const id = String(ev.pairingId ?? "");
  if (id === "") return list;
  const has = list.some((e) => e.pairingId === id);
  if (ev.type === "pairing-sas") {
    if (has) return list.map((e) => (e.pairingId === id ? { ...e, sas: words(ev.sas), phase: "sas", shownAt: now } : e));
    return [...list, { pairingId: id, deviceId: String(ev.deviceId ?? ""), sas: words(ev.sas), phase: "sas", error: null, shownAt: now }];
  }
  const phase = ev.type === "pairing-waiting" ? "waiting" : ev.type === "pairing-verified" ? "verified" : ev.type === "pairing-failed" ? "failed" : null;
  if (!phase || !has) return list;
  return list.map((e) => (e.pairingId === id ? { ...e, phase, error: phase === "failed" ? String(ev.error ?? "") || null : e.error } : e));
}

const remove = (id: string) => pairingEntries.update((l) => l.filter((e) => e.pairingId !== id));
const setEntry = (id: string, patch: Partial<PairingEntry>) =>
  pairingEntries.update((l) => l.map((e) => (e.pairingId === id ? { ...e, ...patch } : e)));

/** Milliseconds left before the words may be confirmed, in 250 ms steps. */
export function useCountdown(shownAt: number): number {
  const [, tick] = useState(0);
  const left = Math.max(0, shownAt + CONFIRM_DELAY_MS - Date.now());
  useEffect(() => {
    if (left <= 0) return;
    const h = window.setInterval(() => tick((n) => n + 1), COUNTDOWN_STEP_MS);
    return () => window.clearInterval(h);
  }, [left > 0, shownAt]);
  return left;
}

export function Words({ list }: { list: string[] }) {
  return (
    <ol class="words" data-words={list.length}>
      {list.map((w, i) => (
        <li key={i}>
          <span class="n">{String(i + 1).padStart(2, "0")}</span>
          <span class="w">{w}</span>
        </li>
      ))}
    </ol>
  );
}

function PairingPrompt() {
  const { boot } = usePage();
  const entries = useStore(pairingEntries);
  const devices = useStore(boot.stores.devices);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => pairingEntries.update((l) => applyPairingEvent(l, ev, Date.now())))
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  const entry = entries[0];
  const left = useCountdown(entry?.shownAt ?? 0);
  const [busy, setBusy] = useState(false);
  if (!entry) return null;
  const peer = devices.find((d) => d.deviceId !== "" && d.deviceId === entry.deviceId)?.name ?? "the other device";
  const title = { sas: "Do these words match?", waiting: "Waiting for the other device", verified: "Devices paired", failed: "Pairing failed" }[entry.phase];
  const confirm = async () => {
    setBusy(true);
    try {
      await boot.backend.actions.confirmPairingSas(entry.pairingId, entry.sas);
    } catch (e) {
      setEntry(entry.pairingId, { phase: "failed", error: textWithCode(e) });
    } finally {
      setBusy(false);
    }
  };
  const cancel = async () => {
    remove(entry.pairingId);
    try {
      await boot.backend.actions.cancelPairing(entry.pairingId);
    } catch (e) {
      boot.report("cancelPairing", e);
    }
  };
  return (
    <div class="overlay" role="dialog" aria-label={title} data-overlay="pairing" data-phase={entry.phase}>
      <div class="sheet">
        <div class="caption">PAIRING · STRANGER DEVICE</div>
        <h1>{title}</h1>
        {entry.phase === "sas" ? (
          <>
            <p>Read these out with {peer}. Both screens must show the same 6 words, in the same order.</p>
            <Words list={entry.sas} />
            <button class="btn primary" data-action="confirm" disabled={left > 0 || busy} onClick={() => void confirm()}>
              {left > 0 ? `Compare the words… ${Math.ceil(left / 1000)}s` : "They match — pair"}
            </button>
            <button class="btn ghost" data-action="cancel" onClick={() => void cancel()}>
              They don't match — cancel
            </button>
            <p class="note">A mismatch means someone else answered. Cancelling is the safe choice.</p>
          </>
        ) : entry.phase === "waiting" ? (
          <>
            <p>You confirmed. {peer} still has to confirm the same words before anything is trusted.</p>
            <button class="btn ghost" data-action="cancel" onClick={() => void cancel()}>
              Cancel
            </button>
          </>
        ) : entry.phase === "verified" ? (
          <>
            <p>{peer} is paired. It can now ask to send you files — every transfer still needs your consent.</p>
            <button class="btn primary" data-action="done" onClick={() => remove(entry.pairingId)}>
              Done
            </button>
          </>
        ) : (
          <>
            <ErrorNote text={entry.error || "The pairing did not complete."} />
            <p>Nothing was trusted. You can try pairing again.</p>
            <button class="btn" data-action="close" onClick={() => remove(entry.pairingId)}>
              Close
            </button>
          </>
        )}
      </div>
    </div>
  );
}

registerOverlay("pairing-prompt", PairingPrompt);
