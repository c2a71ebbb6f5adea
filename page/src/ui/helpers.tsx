// Page-wide helpers every screen uses: dialogs, the toast, the busy guard,
// the code chip and the full-screen QR view.
import qrcode from "qrcode-generator";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { kindOf, splitNote, textWithCode } from "../errors/classify";
import { lookupCode, UNKNOWN_CODE } from "../errors/catalogue";
import { ownRemedy } from "../errors/rules";
import { messageDialog } from "../bridge/native";
import { createStore } from "../backend/store";
import type { Bootstrap } from "../backend/backend";
import { tapKey } from "../backend/logging";
import { commandBuilt } from "../backend/not-built";
import { usePage, useStore, useWindowWidth } from "./hooks";

// ---- dialogs --------------------------------------------------------------------------

let dialogLog: ((text: string) => void) | null = null;
let dialogImpl: typeof messageDialog = messageDialog;

export function installDialogs(boot: Bootstrap, impl: typeof messageDialog = messageDialog): void {
  dialogLog = (text) => boot.warnLog("ui", text);
  dialogImpl = impl;
}

/** Asks before an action; the action runs only on OK. */
export async function confirmThen(title: string, message: string, okLabel: string, action: () => unknown | Promise<unknown>): Promise<boolean> {
  dialogLog?.(`confirm: ${JSON.stringify(title)} msg=str(${message.length})`);
  let ok: boolean;
  try {
    ok = await dialogImpl({ title, message, kind: "warning", okLabel, cancelLabel: "Cancel" });
  } catch (e) {
    await notify(title, `Could not ask for confirmation. ${textWithCode(e)}`);
    return false;
  }
  if (ok) await action();
  return ok;
}

export async function notify(title: string, message: string): Promise<void> {
  dialogLog?.(`notify: ${JSON.stringify(title)} msg=str(${message.length})`);
  try {
    await dialogImpl({ title, message, kind: "error" });
  } catch (e) {
    console.error("[pellun] notice dialog failed:", e);
  }
}

// ---- toast ----------------------------------------------------------------------------

export const toastStore = createStore<{ text: string; id: number } | null>(null);
let toastSeq = 0;

export function showToast(text = "Copied"): void {
  toastStore.set({ text, id: ++toastSeq });
}

export function Toast() {
  const t = useStore(toastStore);
  useEffect(() => {
    if (!t) return;
    const h = window.setTimeout(() => {
      if (toastStore.get()?.id === t.id) toastStore.set(null);
    }, 2000);
    return () => window.clearTimeout(h);
  }, [t]);
  return t ? (
    <div class="toast" role="status">
      {t.text}
    </div>
  ) : null;
}

// ---- busy guard -----------------------------------------------------------------------

export interface BusyGuard {
  busyKey: string | null;
  error: string | null;
  errorKind: string | null;
  failedKey: string | null;
  run(key: string, action: () => unknown | Promise<unknown>): Promise<void>;
  setError(text: string | null): void;
}

/** One action at a time per screen; presses while one runs are ignored. */
export function useBusy(): BusyGuard {
  const { boot } = usePage();
  const running = useRef(false);
  const [busyKey, setBusyKey] = useState<string | null>(null);
  const [error, setErr] = useState<{ text: string | null; kind: string | null; key: string | null }>({ text: null, kind: null, key: null });
  const run = useCallback(
    async (key: string, action: () => unknown | Promise<unknown>) => {
      if (running.current) return;
      running.current = true;
      boot.debugLog("ui", `tap:${tapKey(key)}`);
      setBusyKey(key);
      setErr({ text: null, kind: null, key: null });
      try {
        await action();
      } catch (e) {
        setErr({ text: textWithCode(e), kind: kindOf(e), key });
      } finally {
        running.current = false;
        setBusyKey(null);
      }
    },
    [boot],
  );
  return {
    busyKey,
    error: error.text,
    errorKind: error.kind,
    failedKey: error.key,
    run,
    setError: (text) => setErr({ text, kind: null, key: null }),
  };
}

export function Button(props: {
  busy: BusyGuard;
  k: string;
  onPress: () => unknown | Promise<unknown>;
  children: ComponentChildren;
  variant?: "primary" | "ghost";
  disabled?: boolean;
}) {
  const spinning = props.busy.busyKey === props.k;
  return (
    <button
      class={`btn ${props.variant ?? ""}`}
      disabled={props.disabled}
      aria-busy={spinning}
      onClick={() => void props.busy.run(props.k, props.onPress)}
    >
      {spinning ? <span class="spinner" aria-hidden="true" /> : null}
      {props.children}
    </button>
  );
}

// ---- entries that lead nowhere yet ------------------------------------------------------

/** An entry whose screen or command is not built: shown disabled, with the reason. */
export function Unavailable({ label, reason, row }: { label: string; reason: string; row?: boolean }) {
  return (
    <div class={row ? "list-row unavailable" : "unavailable"} data-unavailable={label}>
      <button class={row ? "plain grow name" : "btn"} disabled aria-disabled="true" title={reason}>
        {label}
      </button>
      <span class="caption reason">{reason}</span>
    </div>
  );
}

// ---- code chip ------------------------------------------------------------------------

export function CodeChip({ code }: { code: string }) {
  const { boot } = usePage();
  // Without a clipboard to copy to, the chip only shows the code.
  if (!commandBuilt("clipboard_copy_text")) return <span class="code-chip" data-chip>{code}</span>;
  return (
    <button
      class="code-chip"
      title="Copy this code"
      onClick={() => {
        boot.backend.actions
          .copyText(code)
          .then(() => showToast("Code copied"))
          .catch((e: unknown) => boot.report("copy code", e));
      }}
    >
      {code}
    </button>
  );
}

/** A failure as the page shows it: the note, its code chip and its remedy (the code's fix hint unless the note brings its own). */
export function ErrorNote({ text, extra }: { text: string; extra?: string | null }) {
  const { note, code } = splitNote(text);
  const hint = ownRemedy(note) ?? (code && code !== UNKNOWN_CODE ? lookupCode(code).fixHint : "");
  return (
    <div class="error-note" role="alert" data-error-note data-code={code ?? undefined}>
      <div class="error-text">
        {note} {code ? <CodeChip code={code} /> : null}
      </div>
      {extra ? <p class="note" data-error-extra>{extra}</p> : null}
      {hint ? <p class="note" data-fix-hint>{hint}</p> : null}
    </div>
  );
}

// ---- full-screen QR -------------------------------------------------------------------

export function qrModules(text: string): boolean[][] {
  const qr = qrcode(0, "M");
  qr.addData(text);
  qr.make();
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
}

export const QR_LIGHT = "#ffffff";
export const QR_DARK = "#0a0a0b";

export function qrSide(windowWidth: number): number {
  return Math.max(160, Math.min(300, windowWidth - 88));
}

export function QrView({ value, caption, onClose }: { value: string; caption?: string; onClose: () => void }) {
  const width = useWindowWidth();
  const side = qrSide(width);
  const modules = useMemo(() => qrModules(value), [value]);
  const quiet = 4;
  const n = modules.length + quiet * 2;
  const path = modules
    .flatMap((row, r) => row.map((dark, c) => (dark ? `M${c + quiet} ${r + quiet}h1v1h-1z` : "")))
    .join("");
  return (
    <div class="qr-full" role="dialog" aria-label={caption ?? "QR code"}>
      {/* Dark modules on a light quiet zone: many scanners read no other way round. */}
      <svg class="qr-box" width={side} height={side} viewBox={`0 0 ${n} ${n}`} shape-rendering="crispEdges">
        <rect width={n} height={n} fill={QR_LIGHT} />
        <path d={path} fill={QR_DARK} />
      </svg>
      {caption ? <div class="caption">{caption}</div> : null}
      <button class="btn ghost" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
