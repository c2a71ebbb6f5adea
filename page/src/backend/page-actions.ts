// The page's own actions: the feed, the active list, the lock's PIN, the
// clipboard, the journal, files and folders, and what the shell hands over
// (a parked share, a deep link).
import type { OpenDialogOptions } from "../bridge/native";
import type { PageActions } from "./actions";
import { ActionError } from "./commands";
import type { PageEnv } from "./env";
import type { FeedEvent } from "./feed";
import { isMissingCommand } from "./logging";
import type { Stores } from "./state";

type Obj = Record<string, unknown>;
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

export const DIAGNOSTICS_MISSING =
  "Diagnostics are not available in this build — the running native half has no journal commands. Rebuild and restart the app.";

export interface PageContext {
  stores: Stores;
  env: PageEnv;
  call(cmd: string, args?: Obj): Promise<unknown>;
  /** A command without the debug lines. */
  plain(cmd: string, args?: Obj): Promise<unknown>;
  openDialog(opts: OpenDialogOptions): Promise<string[] | null>;
  subscribeEvents(listener: (ev: FeedEvent) => void): () => void;
  dismissTransfer(id: string): void;
  setDownloadDir(path: string): Promise<void>;
  readJournalLevel(probe: boolean): Promise<void>;
  accountChecked(): boolean;
  startNearby(): Promise<void>;
  refresh: { settings(): Promise<void>; clipboardHistory(): Promise<void> };
}

export function pageActions(ctx: PageContext): PageActions {
  const { stores, env, call, plain, refresh } = ctx;
  return {
    subscribeEvents: async (listener: (ev: FeedEvent) => void) => ctx.subscribeEvents(listener),
    dismissTransfer: async (id: string) => ctx.dismissTransfer(id),
    verifyAppPin: async (pin: string) => (await plain("verify_app_pin", { pin })) === true,
    copyText: async (text: string) => {
      await call("clipboard_copy_text", { text });
    },
    setClipboardSync: async (on: boolean) => {
      await call("clipboard_set_enabled", { enabled: on });
      await refresh.settings();
    },
    pinClip: async (key: string, pinned: boolean) => {
      await call("clipboard_history_set_pinned", { key, pinned });
      await refresh.clipboardHistory();
    },
    copyClip: async (key: string) => {
      const text = await call("clipboard_history_text", { key });
      await call("clipboard_copy_text", { text: typeof text === "string" ? text : "" });
    },
    copyClipToDevice: async (key: string, deviceId: string) => {
      await call("clipboard_copy_entry_to_device", { key, deviceId });
    },
    deleteClip: async (key: string) => {
      await call("clipboard_history_delete", { key });
      await refresh.clipboardHistory();
    },
    readClipText: async (key: string) => {
      const text = await call("clipboard_history_text", { key });
      return typeof text === "string" ? text : "";
    },
    // The chosen folder, an empty text, or null when the dialog was cancelled.
    saveClipFiles: async (key: string) => {
      const folder = await call("clipboard_save_pick", { key });
      return typeof folder === "string" ? folder : null;
    },
    resolveFilesConsent: async (accept: boolean) => {
      try {
        if (accept) await call("clipboard_set_files_auto_sync", { enabled: true });
      } finally {
        stores.clipboard.update((c) => ({ ...c, needsFilesConsent: false }));
        await refresh.settings();
      }
    },
    openWifiSettings: async () => {
      await call("open_wifi_settings");
    },
    journalAppend: async (level: string, tag: string, message: string) => {
      await plain("error_journal_append", { level, tag, message });
    },
    journalRead: async (limit = 200) => {
      try {
        return await plain("error_journal_read", { limit });
      } catch (e) {
        if (isMissingCommand(e)) throw new ActionError(DIAGNOSTICS_MISSING, undefined, null, e);
        throw e;
      }
    },
    journalPath: async () => {
      try {
        return str(await plain("error_journal_path"));
      } catch (e) {
        if (isMissingCommand(e)) return "";
        throw e;
      }
    },
    setJournalLevel: async (level: string) => {
      await plain("set_journal_level", { level });
      await ctx.readJournalLevel(false);
    },
    setDownloadDir: (path: string) => ctx.setDownloadDir(path),
    chooseFolder: async (title?: string) => {
      const paths = await ctx.openDialog({ directory: true, multiple: false, title } as OpenDialogOptions);
      return paths && paths.length > 0 ? paths[0] : null;
    },
    readFileMeta: async (localPath: string) => call("read_file_meta", { localPath, blockSize: 0 }),
    parkShare: async (paths: string[]) => {
      stores.transfers.update((t) => ({ ...t, pendingShare: [...paths] }));
    },
    takePendingShare: async () => {
      const paths = stores.transfers.get().pendingShare;
      stores.transfers.update((t) => ({ ...t, pendingShare: [] }));
      return paths;
    },
    takeDeepLink: async () => {
      const v = await call("take_deep_link");
      return typeof v === "string" ? v : null;
    },
    chooseGuestMode: async () => {
      env.storage.setItem("pn.guestMode", "1");
      stores.account.update((a) => (a.hasAccount ? a : { ...a, mode: "guest" }));
      if (ctx.accountChecked() && !stores.account.get().hasAccount) await ctx.startNearby();
    },
  };
}
