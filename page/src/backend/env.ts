// What the bootstrap needs of its surroundings, so tests can drive it with
// a fake shell and virtual time.
import type { MessageDialogOptions, OpenDialogOptions } from "../bridge/native";

export interface NativePort {
  present(): boolean;
  label(): string;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  emit(event: string, payload: unknown): Promise<void>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  messageDialog(opts: MessageDialogOptions): Promise<boolean>;
  openDialog(opts: OpenDialogOptions): Promise<string[] | null>;
}

export type TimerHandle = unknown;

export interface PageEnv {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(h: TimerHandle): void;
  setInterval(fn: () => void, ms: number): TimerHandle;
  clearInterval(h: TimerHandle): void;
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void; removeItem(k: string): void };
  console: { log(...a: unknown[]): void; warn(...a: unknown[]): void; error(...a: unknown[]): void };
  /** Document visibility changes (true: visible); returns the unsubscribe. */
  onVisibility(h: (visible: boolean) => void): () => void;
  /** The window's "online" event. */
  onOnline(h: () => void): () => void;
  /** The system this page runs on, as the roster names one ("linux", ...), when the browser says. */
  hostOs?: string | null;
}

/** The system a browser's user-agent text names, as the roster names one; null when it names none. */
export function osOfAgent(agent: string): string | null {
  if (/android/i.test(agent)) return "android";
  if (/iphone|ipad|ipod/i.test(agent)) return "ios";
  if (/mac os x|macintosh/i.test(agent)) return "macos";
  if (/windows/i.test(agent)) return "windows";
  if (/linux|x11|cros/i.test(agent)) return "linux";
  return null;
}

export function browserEnv(): PageEnv {
  const storage = (() => {
    try {
      return window.localStorage;
    } catch {
      const m = new Map<string, string>();
      return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
    }
  })();
  return {
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (h) => window.clearInterval(h as number),
    storage,
    console,
    onVisibility(h) {
      const f = () => h(document.visibilityState === "visible");
      document.addEventListener("visibilitychange", f);
      return () => document.removeEventListener("visibilitychange", f);
    },
    onOnline(h) {
      window.addEventListener("online", h);
      return () => window.removeEventListener("online", h);
    },
    hostOs: osOfAgent(typeof navigator === "undefined" ? "" : navigator.userAgent),
  };
}
