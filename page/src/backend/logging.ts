// Debug journal lines of the page: how arguments, payloads and errors are
// written, and which actions never show their texts.
import { codeOf, messageOf } from "../errors/classify";

function cutTo200(text: string): string {
  return text.length > 200 ? text.slice(0, 200) + "…" : text;
}

function valueText(v: unknown): string {
  if (typeof v === "string") return `str(${v.length})`;
  if (v === null || v === undefined) return "null";
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  if (Array.isArray(v)) return `[${v.length}]`;
  return "{}";
}

/** Command arguments as "key=value, …", texts shown only by their length. */
export function formatArgs(args: unknown): string {
  if (typeof args !== "object" || args === null || Array.isArray(args)) return cutTo200(valueText(args));
  const text = Object.entries(args as Record<string, unknown>)
    .map(([k, v]) => `${k}=${valueText(v)}`)
    .join(", ");
  return cutTo200(text);
}

/** Commands whose own calls would feed the journal back into itself. */
export const UNLOGGED_COMMANDS: ReadonlySet<string> = new Set([
  "error_journal_append",
  "error_journal_read",
  "error_journal_path",
  "journal_level",
  "set_journal_level",
  "debug_snapshot",
]);

export const CHATTY_EVENTS: ReadonlySet<string> = new Set(["onUnifiedDeviceUpdated", "onProgress", "onIncomingProgress", "onBytesSent"]);

export function errorCodeText(err: unknown): string {
  return codeOf(err) ?? "E-????";
}

/** Actions whose arguments and errors may carry something private. */
export const SENSITIVE_ACTIONS: ReadonlySet<string> = new Set([
  "addFriend", "beginPairingFromQr", "claimEmail", "claimUsername", "clearAppPin", "confirmPairingSas",
  "confirmPhraseWrittenDown", "copyText", "createAccount", "createGroup", "deleteAccount", "deleteClip",
  "deleteGroup", "deleteTransferRecord", "getPairingQr", "inviteDeviceToAccount", "joinEnrollmentOverBle",
  "joinFromEnrollmentCode", "joinFromEnrollmentQr", "journalAppend", "makeNewRecoveryPhrase", "openExternal", "openSavedFile",
  "pasteText", "pinClip", "quickShareBeginFromCode", "quickShareBeginFromScan", "quickShareConfirmSas",
  "readClipText", "recoverAccount", "recoveryPhraseStatus", "removeEmail", "renameDevice",
  "requestChangePrimaryOtp", "requestDeleteAccountOtp", "requestRecoveryOtp", "requestRemoveOtp",
  "resolveHandle", "resolveUser", "respondEnrollmentInvite", "revealRecoveryPhrase", "revealSavedFile",
  "savedFileExists", "sendText", "setAppPin", "setDisplayName", "setPrimary", "updateGroup", "verifyAppPin",
  "verifyOtp",
]);

const PLAIN_WORD = /^[A-Za-z0-9_-]{1,40}$/;

function actionArgText(v: unknown, sensitive: boolean): string {
  if (typeof v === "string") {
    if (!sensitive && PLAIN_WORD.test(v) && !/^[0-9]+$/.test(v)) return JSON.stringify(v);
    return `str(${v.length})`;
  }
  return valueText(v);
}

export function formatActionCall(action: string, args: readonly unknown[]): string {
  const sensitive = SENSITIVE_ACTIONS.has(action);
  return `${action}(${args.map((a) => actionArgText(a, sensitive)).join(", ")})`;
}

export function formatActionError(action: string, err: unknown): string {
  if (SENSITIVE_ACTIONS.has(action)) return `${action} -> ${errorCodeText(err)}`;
  return `${action} -> ${messageOf(err).slice(0, 200)}`;
}

/** The key a tap is logged under: "other" unless it is a short plain word. */
export function tapKey(key: string): string {
  const head = key.split(/[:|]/, 1)[0];
  return /^[a-z][a-z-]{0,23}$/.test(head) ? head : "other";
}

/** Whether an error says that the native side has no such command. */
export function isMissingCommand(err: unknown): boolean {
  const text = messageOf(err);
  return /\bcommand\s+(\S+\s+)?not\s+found\b/i.test(text) || /\bnot\s+allowed\s+by\s+acl\b/i.test(text);
}

/** Whether a command answered that its part is not built yet: a capability answer, not a failure. */
export function isNotBuilt(err: unknown): boolean {
  return /\bis not built in this program yet$/.test(messageOf(err));
}
