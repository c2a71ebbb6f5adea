// The app lock: when the page locks and unlocks. Time comes from the caller.
import { createStore } from "../backend/store";

export const LOCK_TICK_MS = 15000;

/** Raised by the PIN screen when a PIN is saved: whoever just typed it is at
 * the page, which stays unlocked. */
export const pinSavedHere = createStore(0);

export interface LockState {
  locked: boolean;
  unlockedOnce: boolean;
  pinSet: boolean | null;
  autoLockMinutes: number;
  lastActivity: number;
}

export type LockView = "starting" | "locked" | "unlocked";

export class LockController {
  readonly state = createStore<LockState>({ locked: false, unlockedOnce: false, pinSet: null, autoLockMinutes: 0, lastActivity: 0 });

  constructor(now: number) {
    this.patch({ lastActivity: now });
  }

  private patch(p: Partial<LockState>): void {
    this.state.update((s) => ({ ...s, ...p }));
  }

  view(): LockView {
    const s = this.state.get();
    if (s.pinSet === null) return "starting";
    return s.locked || (s.pinSet && !s.unlockedOnce) ? "locked" : "unlocked";
  }

  /** The settings store's PIN state or auto-lock minutes changed. */
  settings(pinSet: boolean | null, autoLockMinutes: number): void {
    const s = this.state.get();
    if (pinSet === s.pinSet && autoLockMinutes === s.autoLockMinutes) return;
    if (pinSet === false) {
      this.patch({ pinSet, autoLockMinutes, locked: false, unlockedOnce: false });
      return;
    }
    const appeared = pinSet === true && s.pinSet !== true;
    this.patch({ pinSet, autoLockMinutes, locked: s.locked || (appeared && !s.unlockedOnce) });
  }

  activity(now: number): void {
    this.patch({ lastActivity: now });
  }

  /** The 15-second check while the page is shown. */
  tick(now: number): void {
    const s = this.state.get();
    if (s.pinSet && s.autoLockMinutes > 0 && now - s.lastActivity >= s.autoLockMinutes * 60000) this.patch({ locked: true });
  }

  hidden(now: number): void {
    this.patch({ lastActivity: now });
  }

  shown(now: number): void {
    const s = this.state.get();
    const limit = s.autoLockMinutes > 0 ? s.autoLockMinutes * 60000 : 60000;
    this.patch({ locked: s.locked || (!!s.pinSet && now - s.lastActivity >= limit), lastActivity: now });
  }

  unlocked(now: number): void {
    this.patch({ locked: false, unlockedOnce: true, lastActivity: now });
  }
}

/** The text a failed PIN check shows. */
export function pinErrorText(err: unknown): string {
  const text = err instanceof Error ? err.message : typeof err === "string" ? err : typeof (err as { message?: unknown })?.message === "string" ? (err as { message: string }).message : "";
  if (text.startsWith("app-pin-not-set:")) return "No PIN is set on this device.";
  if (text.startsWith("app-pin-locked:")) {
    const m = /retry in (\d+) ?s/.exec(text);
    const n = m ? Number(m[1]) : 0;
    return n > 0 ? `Too many attempts. Try again in ${n}s.` : "Too many attempts. Try again later.";
  }
  return text || "Could not check that PIN.";
}
