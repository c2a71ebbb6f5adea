// Turning an error (a command error object, an Error, or a bare text) into a
// short user text with its catalogue code, and a kind for the remedy.
import { isServerCode, lookupCode, normaliseCode, UNKNOWN_CODE } from "./catalogue";
import { raiseAccountGone } from "./notice";
import {
  BLOCKED_TEXTS,
  type BlockedReason,
  GENERIC_TEXT,
  KIND_PREFIXES,
  KIND_TEXTS,
  MARKER_KINDS,
  NETWORK_KINDS,
  NETWORK_TEXT,
  type Remedy,
  RULES,
  ruleMatches,
  SPECIFIC_KINDS,
} from "./rules";

export { GENERIC_TEXT, NETWORK_TEXT };

export interface Note {
  note: string;
  code: string | null;
}

export interface Classified {
  kind: string;
  text: string;
  remedy: Remedy;
}

const MARKER_RE = / \[E-([0-9A-F]{4})\]$/;
const MARKER_RE_ANY_CASE = / \[e-[0-9a-f]{4}\]$/i;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

/** The message an error carries, or a text standing in for it. */
export function messageOf(err: unknown): string {
  if (typeof err === "string") return err === "" ? "Unknown error" : err;
  if (isObject(err)) {
    if (typeof err.message === "string" && err.message !== "") return err.message;
    if (typeof err.code === "string") return KIND_TEXTS[err.code] ?? `Unexpected error: ${err.code}`;
    let json: string | undefined;
    try {
      json = JSON.stringify(err);
    } catch {
      json = undefined;
    }
    if (json !== undefined && json !== "{}" && json !== "null") return json;
  }
  return "Unknown error";
}

/** The catalogue code an error carries, or null. */
export function codeOf(err: unknown): string | null {
  if (!isObject(err)) return null;
  if (typeof err.errorCode === "string" && err.errorCode !== "") return normaliseCode(err.errorCode);
  if (typeof err.code === "string" && MARKER_KINDS.has(err.code) && typeof err.message === "string") {
    const m = MARKER_RE.exec(err.message);
    if (m && isServerCode(`E-${m[1]}`)) return `E-${m[1]}`;
  }
  return null;
}

export function stripMarker(message: string): string {
  return message.replace(MARKER_RE_ANY_CASE, "");
}

/** The timed text of a rate limit, or null when the message gives no usable wait. */
export function rateLimitText(message: string): string | null {
  const m = /rate limited: retry in (\d+) *s/.exec(message.toLowerCase());
  if (!m) return null;
  const n = Number(m[1]);
  if (!(n >= 1 && n <= 3600)) return null;
  if (n < 60) return `Too many attempts. Try again in ${n}s.`;
  const minutes = Math.ceil(n / 60);
  if (minutes < 60) return `Too many attempts. Try again in ${minutes} minute${minutes === 1 ? "" : "s"}.`;
  return "Too many attempts. Try again in about an hour.";
}

export function classify(message: string): Classified | null {
  const lower = stripMarker(message.toLowerCase());
  return classifyLower(lower) ?? classifyLower(withoutKindPrefix(lower));
}

function withoutKindPrefix(lower: string): string {
  const p = KIND_PREFIXES.find((k) => lower.startsWith(k));
  return p ? lower.slice(p.length) : lower;
}

function classifyLower(lower: string): Classified | null {
  for (const rule of RULES) {
    if (!ruleMatches(rule, lower)) continue;
    if (rule.kind === "rate-limited") {
      return { kind: rule.kind, text: rateLimitText(lower) ?? rule.text, remedy: rule.remedy };
    }
    return { kind: rule.kind, text: rule.text, remedy: rule.remedy };
  }
  return null;
}

function cut(text: string): string {
  return text.length > 200 ? text.slice(0, 199) + "…" : text;
}

/** Note and code of an error; `fallback` makes the text of an unclassified message. */
export function noteOf(err: unknown, fallback: (message: string) => string): Note {
  let message = "";
  try {
    message = messageOf(err);
    const code = codeOf(err);
    const bare = stripMarker(message);
    const classified = classify(bare);
    if (classified?.kind === "account-deleted") raiseAccountGone("deleted");
    if (classified?.kind === "account-suspended") raiseAccountGone("suspended");
    const timedRateLimit = classified?.kind === "rate-limited" && rateLimitText(bare) !== null;
    // A file that could not be saved says so, whatever code the failure carries.
    const specific = timedRateLimit || (classified !== null && SPECIFIC_KINDS.has(classified.kind));
    if (code !== null && !specific) return { note: lookupCode(code).userNote, code };
    if (classified) return { note: classified.text, code };
    return { note: cut(fallback(bare)), code };
  } catch {
    return { note: fallback(message), code: null };
  }
}

export function writeNote(n: Note): string {
  return n.code ? `${n.note} (${n.code})` : n.note;
}

/** "Something went wrong. (E-0000)" back into note and code. */
export function splitNote(text: string): Note {
  const m = /^(.*) \((E-[0-9A-F]{4})\)$/s.exec(text);
  return m ? { note: m[1], code: m[2] } : { note: text, code: null };
}

export type ErrorSink = (text: string) => void;
let sink: ErrorSink | null = null;

/** Where shown errors are also reported (the journal once it exists). */
export function setErrorTextSink(s: ErrorSink | null): void {
  sink = s;
}

/** Text with code: unknown messages are shown as they are. */
export function textWithCode(err: unknown): string {
  const written = writeNote(noteOf(err, (m) => m));
  sink?.(written);
  return written;
}

/** User text with code: unknown messages become the generic text. */
export function userTextWithCode(err: unknown): string {
  const n = noteOf(err, () => GENERIC_TEXT);
  const written = writeNote(n);
  sink?.(n.note === GENERIC_TEXT ? messageOf(err) : written);
  return written;
}

export function kindOf(err: unknown): string | null {
  return classify(stripMarker(messageOf(err)))?.kind ?? null;
}

/** The user note of an error's code, unless that code has no row of its own. */
export function catalogueNote(err: unknown): string | null {
  const code = codeOf(err);
  return code && code !== UNKNOWN_CODE ? lookupCode(code).userNote : null;
}

/** Text and kind for failures of actions that reach the servers. */
export function serverWrapped(err: unknown): { text: string; kind: string; code: string | null } {
  const code = codeOf(err);
  const classified = classify(stripMarker(messageOf(err)));
  if (classified) return { text: classified.text, kind: classified.kind, code };
  if (isObject(err) && typeof err.code === "string" && NETWORK_KINDS.has(err.code)) {
    return { text: NETWORK_TEXT, kind: "network", code };
  }
  return { text: catalogueNote(err) ?? GENERIC_TEXT, kind: "unknown", code };
}

export function remedyOf(kind: string | null): Remedy {
  if (kind === null) return "none";
  if (kind === "network") return "data";
  if (kind === "unknown") return "retry";
  return RULES.find((r) => r.kind === kind)?.remedy ?? "none";
}

/** The remedies that offer the "Open Wi-Fi settings" button. */
export function offersWifiSettings(remedy: Remedy): boolean {
  return remedy === "wifi" || remedy === "data";
}

export function blockedText(reason: string, side: "this-device" | "peer", peerName: string | null): { text: string; remedy: Remedy } {
  const row = BLOCKED_TEXTS[(reason in BLOCKED_TEXTS ? reason : "peer-paused") as BlockedReason];
  const name = peerName && peerName.trim() !== "" ? peerName : "they";
  const text = (side === "this-device" ? row.self : row.peer).split("{name}").join(name);
  return { text, remedy: side === "this-device" ? row.remedy : "none" };
}
