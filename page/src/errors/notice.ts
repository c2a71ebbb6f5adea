// The notice that the account is gone (deleted elsewhere, suspended, or
// deleted on this device). Raised by the error rules, shown by overlays.
import { createStore } from "../backend/store";

export type AccountGoneNotice =
  | { kind: "deleted" }
  | { kind: "suspended" }
  | { kind: "deleted-here"; receipt: unknown }
  | null;

export const accountGone = createStore<AccountGoneNotice>(null);

/** Raises a notice only while none is shown. */
export function raiseAccountGone(kind: "deleted" | "suspended"): void {
  if (accountGone.get() === null) accountGone.set({ kind });
}

export function setAccountDeletedHere(receipt: unknown): void {
  accountGone.set({ kind: "deleted-here", receipt });
}

export function clearAccountGone(): void {
  accountGone.set(null);
}
