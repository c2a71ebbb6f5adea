// The Settings tab's actions: the one that changes most settings
// (updateSettings), the PIN, storage, history, permissions, the firewall and
// the diagnostics export. The bootstrap composes them into its facade.
import type { SettingsActions, SettingsPatch } from "./actions";
import type { Stores } from "./state";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

export const PIN_MIN = 4;
export const PIN_MAX = 64;
export const EXPORT_LIMIT = 120000;

/** The keys updateSettings applies, in the order it applies them. */
export const SETTING_KEYS = [
  "downloadDir",
  "visible",
  "clipboardSync",
  "clipboardFilesAutoSync",
  "runInBackground",
  "autoDeleteDays",
  "autoLockMinutes",
  "readReceipts",
  "presenceOnline",
] as const;

export interface SettingsContext {
  stores: Stores;
  call: (cmd: string, args?: Obj) => Promise<unknown>;
  /** A call that needs the account server (its URL set first, its errors read as the server's). */
  serverCall: (cmd: string, args?: Obj) => Promise<unknown>;
  setVisible: (visible: boolean) => Promise<void>;
  setDownloadDir: (path: string) => Promise<void>;
  chooseFolder: (title?: string, start?: string) => Promise<string | null>;
  refresh: { settings: () => Promise<void>; history: () => Promise<void>; firewall: () => Promise<void>; account: () => Promise<void> };
}

export interface JournalEntry {
  tsMs: number;
  action: string;
  reason: string;
  level: string;
  contextLines: string[];
  code: string | null;
}

const LEVELS = new Set(["debug", "info", "warn", "error", "crash"]);

/** error_journal_read's items as the diagnostics list shows them, newest first. */
export function journalEntries(raw: unknown): JournalEntry[] {
  const items = Array.isArray(raw) ? raw : [];
  const entries = items.map((v) => {
    const o = obj(v);
    const level = str(o.level);
    return {
      tsMs: num(o.ts_ms),
      action: str(o.action),
      reason: str(o.reason),
      level: LEVELS.has(level) ? level : "error",
      contextLines: Array.isArray(o.context_lines) ? o.context_lines.filter((l): l is string => typeof l === "string") : [],
      code: typeof o.code === "string" ? o.code : null,
    };
  });
  // A stable sort keeps equal times in their order.
  return entries.map((e, i) => ({ e, i })).sort((a, b) => b.e.tsMs - a.e.tsMs || a.i - b.i).map((x) => x.e);
}

function entryText(e: JournalEntry): string {
  const time = e.tsMs > 0 ? new Date(e.tsMs).toISOString() : "(no timestamp)";
  const code = e.code ? ` [${e.code}]` : "";
  const lines = [`[${time}] ${e.level.toUpperCase()} ${e.action}${code}: ${e.reason}`];
  for (const l of e.contextLines) lines.push(`    ${l}`);
  return lines.join("\n");
}

/** The export text: header, entries newest first until the limit, the omitted count. */
export function exportText(entries: readonly JournalEntry[], path: string): string {
  const head = path ? `Pellun diagnostics\n${path}\n\n` : "Pellun diagnostics\n\n";
  const omittedLine = (n: number) => `(${n} older ${n === 1 ? "entry" : "entries"} omitted from this export.)\n`;
  let body = "";
  let kept = 0;
  for (const e of entries) {
    const piece = (kept > 0 ? "\n\n" : "") + entryText(e);
    const rest = entries.length - kept - 1;
    const tail = rest > 0 ? "\n\n" + omittedLine(rest) : "\n";
    // At least one entry, even a long one.
    if (kept > 0 && head.length + body.length + piece.length + tail.length > EXPORT_LIMIT) break;
    body += piece;
    kept += 1;
  }
  const omitted = entries.length - kept;
  return head + body + (omitted > 0 ? (kept > 0 ? "\n\n" : "") + omittedLine(omitted) : kept > 0 ? "\n" : "");
}

/** A PIN's length as the native side counts it: its UTF-8 bytes. */
export function pinLength(pin: string): number {
  return new TextEncoder().encode(pin).length;
}

/** Why a new PIN cannot be saved yet, or null; checked before any command. */
export function pinProblem(hasPin: boolean, current: string, next: string, confirm: string): string | null {
  if (hasPin && current === "") return "Enter your current PIN.";
  const length = pinLength(next);
  if (length < PIN_MIN || length > PIN_MAX) return `Use between ${PIN_MIN} and ${PIN_MAX} characters.`;
  if (next !== confirm) return "The two entries do not match.";
  return null;
}

export function settingsActions(ctx: SettingsContext): SettingsActions {
  const { call, refresh } = ctx;
  return {
    updateSettings: async (patch: SettingsPatch) => {
      if (typeof patch.downloadDir === "string") await ctx.setDownloadDir(patch.downloadDir);
      if (typeof patch.visible === "boolean") await ctx.setVisible(patch.visible);
      if (typeof patch.clipboardSync === "boolean") await call("clipboard_set_enabled", { enabled: patch.clipboardSync });
      if (typeof patch.clipboardFilesAutoSync === "boolean")
        await call("clipboard_set_files_auto_sync", { enabled: patch.clipboardFilesAutoSync });
      if (typeof patch.runInBackground === "boolean") await call("set_run_in_background", { enabled: patch.runInBackground });
      if (typeof patch.autoDeleteDays === "number")
        await call("set_auto_delete_days", { days: patch.autoDeleteDays === 0 ? null : patch.autoDeleteDays });
      if (typeof patch.autoLockMinutes === "number")
        await call("set_auto_lock_minutes", { minutes: patch.autoLockMinutes === 0 ? null : patch.autoLockMinutes });
      if (typeof patch.readReceipts === "boolean") await call("set_read_receipts", { on: patch.readReceipts });
      if (typeof patch.presenceOnline === "boolean") await call("set_presence_online", { on: patch.presenceOnline });
      await refresh.settings();
      const other = Object.keys(patch).filter((k) => !(SETTING_KEYS as readonly string[]).includes(k));
      if (other.length > 0) throw new Error(`No desktop setting behind: ${other.join(", ")}`);
    },
    chooseDownloadDir: async () => {
      // The dialog opens where received files go now.
      const chosen = await ctx.chooseFolder(undefined, ctx.stores.settings.get().downloadDir || undefined);
      if (chosen === null) return null;
      await ctx.setDownloadDir(chosen);
      await refresh.settings();
      return chosen;
    },
    setAppPin: async (pin: string) => {
      await call("set_app_pin", { pin });
      await refresh.settings();
    },
    clearAppPin: async () => {
      await call("clear_app_pin");
      await refresh.settings();
    },
    storageUsage: async () => {
      const u = obj(await call("storage_usage"));
      return {
        receivedBytes: num(u.received_bytes),
        receivedFiles: num(u.received_files),
        stagedBytes: num(u.staged_bytes),
        stagedFiles: num(u.staged_files),
      };
    },
    clearStagedCache: async () => num(await call("clear_staged_cache")),
    clearTransferHistory: async () => {
      await call("transfer_history_clear");
      await refresh.history();
    },
    permissionRows: async () => {
      const raw = await call("permission_status");
      const rows = Array.isArray(raw) ? raw : [];
      return rows.map(obj).filter((r) => r.status !== "unsupported").map((r) => ({ key: str(r.key), status: str(r.status) }));
    },
    resolvePermission: async (key: string) => {
      await call("open_system_settings", { pane: key });
    },
    firewallOpenPorts: async () => {
      try {
        return str(await call("firewall_open_ports"));
      } finally {
        await refresh.firewall();
      }
    },
    openFirewallSettings: async () => {
      await call("open_firewall_settings");
    },
    accountUsage: async () => {
      const u = obj(await ctx.serverCall("account_usage"));
      const lanes = Array.isArray(u.lanes) ? u.lanes : [];
      return {
        accountId: str(u.account_id),
        planId: str(u.plan_id),
        month: str(u.month),
        lanes: lanes.map(obj).map((l) => ({
          lane: str(l.lane),
          usedBytes: num(l.used_bytes),
          limitBytes: num(l.limit_bytes),
          metered: l.metered === true,
        })),
      };
    },
    requestDeleteAccountOtp: async (email: string) => {
      await ctx.serverCall("request_delete_account_otp", { email });
    },
    deleteAccount: async (code: string) => {
      const r = obj(await ctx.serverCall("delete_account", { code }));
      await refresh.account();
      return { receiptId: str(r.receipt_id), deletedAt: num(r.deleted_at), tablesPurged: num(r.tables_purged) };
    },
  };
}
