// The clipboard store's rows and texts: history items as the tab shows
// them, the status line's messages and how a new one replaces the shown one.
import type { DeviceRow } from "./devices";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface ClipRow {
  key: string;
  source: string;
  at: number;
  content: string;
  bytes: number;
  mono: boolean;
  pinned: boolean;
  kind: "text" | "files";
  fileCount: number;
}

export interface StatusMessage {
  clipId: string;
  text: string;
  failed: boolean;
}

/** How long a status line stays. */
export const STATUS_MS = 8000;

const CODE_PREFIXES = ["git ", "docker ", "npm ", "pnpm ", "yarn ", "brew ", "sudo ", "kubectl ", "make "];

/** Text that looks like code is shown monospaced. */
export function looksLikeCode(text: string): boolean {
  if (text.startsWith("http://") || text.startsWith("https://")) return true;
  if (/^\s{3}/.test(text)) return true;
  if (CODE_PREFIXES.some((p) => text.startsWith(p))) return true;
  return /[{};=]/.test(text) && text.includes("(") && text.includes(")");
}

/** Who copied a clip, as the tab names it. */
export function clipSource(originLocal: boolean, originDevice: string, devices: readonly DeviceRow[]): string {
  if (originLocal) return "This device";
  const own = devices.find((d) => d.kind === "own" && d.deviceId !== "" && d.deviceId === originDevice);
  if (own && own.name) return own.name;
  if (originDevice !== "") return `${originDevice.slice(0, 8)}…`;
  return "Unknown device";
}

/** The rows of `clipboard_history`, newest first as the core lists them. */
export function clipRows(history: readonly unknown[], devices: readonly DeviceRow[]): ClipRow[] {
  return history.map((h) => {
    const o = obj(h);
    const content = str(o.preview);
    const kind = o.kind === "files" ? "files" : "text";
    return {
      key: str(o.key),
      source: clipSource(o.origin_local === true, str(o.origin_device), devices),
      at: num(o.ts_ms),
      content,
      bytes: num(o.bytes),
      mono: kind === "text" && looksLikeCode(content),
      pinned: o.pinned === true,
      kind,
      fileCount: num(o.file_count),
    };
  });
}

const cut = (t: string, n = 64) => (t.length > n ? `${t.slice(0, n)}…` : t);

export function pendingText(files: readonly unknown[]): string {
  const what = files.length === 1 ? cut(str(obj(files[0]).name)) : `${files.length} files`;
  return `${what} copied on another device — paste to fetch`;
}

export function readyText(localPaths: readonly unknown[], folders = 0): string {
  const what = localPaths.length !== 1 ? "files" : folders === 1 ? "folder" : "file";
  return `Clipboard ${what} ready — paste again`;
}

export function failureText(error: string): string {
  if (error.startsWith("clip-publish-failed")) return "This copy was not shared with your devices";
  switch (error) {
    case "clip-source-unreachable":
      return "Can't reach the device that copied this — is it on and on this network?";
    case "clip-timed-out":
      return "The other device never sent the copied files";
    case "clip-expired":
      return "That clipboard item is gone — copy it again";
    case "clip-blocked":
      return "Click the pellun window, then paste again";
    case "clip-paste-failed":
      return "That paste didn't finish — right-click the folder and try again";
    default:
      return "Clipboard files could not be fetched";
  }
}

export function pasteProgressText(p: Obj): string {
  const name = cut(str(p.name));
  const phase = str(p.phase);
  if (phase === "failed") return `Couldn't paste ${name} — ${cut(str(p.error) || "the transfer stopped")}`;
  if (phase === "done") return `Pasted ${name}`;
  const size = num(p.size);
  const percent = size === 0 ? 0 : Math.min(100, Math.floor((num(p.bytes) / size) * 100));
  return `Pasting ${name}… ${percent}%`;
}

/** The message shown after `next` is posted: a failure of another clip does
 * not replace a message on screen; anything else does. */
export function postStatus(shown: StatusMessage | null, next: StatusMessage): StatusMessage {
  if (shown && next.failed && next.clipId !== shown.clipId) return shown;
  return next;
}

/** The status message an event posts, or null for one that posts none. */
export function statusOf(event: string, payload: unknown): StatusMessage | null {
  const p = obj(payload);
  const clipId = str(p.clipId) || str(p.itemId);
  switch (event) {
    case "onClipboardFilesPending":
      return { clipId, text: pendingText(Array.isArray(p.files) ? p.files : []), failed: false };
    case "onClipboardFilesReady":
      return { clipId, text: readyText(Array.isArray(p.localPaths) ? p.localPaths : [], num(p.folders)), failed: false };
    case "onClipboardFailed":
      return { clipId, text: failureText(str(p.error)), failed: true };
    case "onClipboardPasteProgress":
      return { clipId, text: pasteProgressText(p), failed: str(p.phase) === "failed" };
    default:
      return null;
  }
}

/** A folder shortened to 44 characters by an ellipsis in the middle. */
export function shortFolder(folder: string, max = 44): string {
  if (folder.length <= max) return folder;
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  return `${folder.slice(0, head)}…${folder.slice(folder.length - (keep - head))}`;
}
