// The one module that talks to the desktop shell. page/README.md describes
// the contract the shell implements; everything else in the page goes
// through the functions here.

export interface DesktopError {
  code: string;
  message: string;
  /** "E-" and four upper-case hex digits; null when the failure has no code. */
  errorCode: string | null;
}

/** What a call rejects with: a command's DesktopError, or the shell's own text. */
export type BridgeError = DesktopError | string;

export type BridgeReply = { ok: true; value?: unknown } | { ok: false; error: BridgeError };

export interface MessageDialogOptions {
  title: string;
  message: string;
  kind: "warning" | "error" | "info";
  okLabel?: string;
  cancelLabel?: string;
}

export interface OpenDialogOptions {
  directory: boolean;
  multiple: boolean;
  title?: string;
  /** The folder the dialog opens at. */
  defaultPath?: string;
}

interface ShellConfig {
  label?: string;
  key?: string;
}

interface ScriptHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type EventHandler = (payload: unknown) => void;

declare global {
  interface Window {
    __PELLUN_SHELL__?: ShellConfig;
    __pellunEvent?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: Record<string, ScriptHandler | undefined> };
  }
}

export const HANDLER_NAME = "pellun";
export const BRIDGE_MISSING = "native bridge unavailable";

// Events the shell itself raises (as opposed to the core's named events).
export const SHELL_FOCUS = "shell://focus";
export const SHELL_DRAG_ENTER = "shell://drag-enter";
export const SHELL_DRAG_LEAVE = "shell://drag-leave";
export const SHELL_DRAG_DROP = "shell://drag-drop";

const listeners = new Map<string, Set<EventHandler>>();

function handler(): ScriptHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.[HANDLER_NAME];
}

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`[pellun] listener of ${name} failed:`, e);
    }
  }
}

if (typeof window !== "undefined") window.__pellunEvent = deliver;

/** Whether the shell's bridge is in this page. */
export function bridgePresent(): boolean {
  return handler() !== undefined;
}

/** The label of the window this page runs in ("main" without a shell). */
export function windowLabel(): string {
  const label = typeof window !== "undefined" ? window.__PELLUN_SHELL__?.label : undefined;
  return typeof label === "string" && label !== "" ? label : "main";
}

function isReply(v: unknown): v is BridgeReply {
  return typeof v === "object" && v !== null && typeof (v as { ok?: unknown }).ok === "boolean";
}

async function post(message: Record<string, unknown>): Promise<unknown> {
  const h = handler();
  if (!h) throw BRIDGE_MISSING;
  const key = window.__PELLUN_SHELL__?.key;
  let reply: unknown;
  try {
    reply = await h.postMessage(key === undefined ? message : { ...message, key });
  } catch (e) {
    // The shell answered with a bare error message instead of a reply.
    throw e instanceof Error ? e.message : String(e);
  }
  if (!isReply(reply)) throw `malformed reply from the shell: ${JSON.stringify(reply) ?? String(reply)}`;
  if (reply.ok) return reply.value ?? null;
  throw reply.error;
}

/** Runs a native command; rejects with its DesktopError or the shell's text. */
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return post({ op: "invoke", cmd, args });
}

/** Emits an event to the native side (e.g. "ui://running-transfers"). */
export async function emit(event: string, payload: unknown): Promise<void> {
  await post({ op: "emit", event, payload });
}

/** Listens to a named event the native side delivers; returns the unsubscribe. */
export function listen(event: string, h: EventHandler): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(h);
  return () => {
    set!.delete(h);
  };
}

/** The shell's message dialog; true when the OK button was chosen. */
export async function messageDialog(opts: MessageDialogOptions): Promise<boolean> {
  return (await post({ op: "message_dialog", ...opts })) === true;
}

/** The shell's open dialog; the chosen paths, or null when cancelled. */
export async function openDialog(opts: OpenDialogOptions): Promise<string[] | null> {
  const v = await post({ op: "open_dialog", ...opts });
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : null;
}
