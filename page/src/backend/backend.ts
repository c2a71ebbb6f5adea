// The page's bootstrap: the only code that calls commands or listens to
// events. It opens the core, registers the listeners, owns the stores and
// hands the screens one `backend` object (the stores and the actions).
import type { OpenDialogOptions } from "../bridge/native";
import { SHELL_FOCUS } from "../bridge/native";
import { codeOf, GENERIC_TEXT, messageOf, noteOf, serverWrapped, setErrorTextSink, writeNote } from "../errors/classify";
import { DEFAULT_SERVER_URL, serverHost } from "./config";
import { type DeviceSources, type Friend, mergeDevices, type RosterDevice, type ServerRosterEntry, type UnifiedRow } from "./devices";
import type { NativePort, PageEnv, TimerHandle } from "./env";
import { type FeedEvent, feedFromEvent, FEED_EVENTS, PeerStateKeeper } from "./feed";
import {
  CHATTY_EVENTS,
  errorCodeText,
  formatActionCall,
  formatActionError,
  formatArgs,
  isMissingCommand,
  isNotBuilt,
  UNLOGGED_COMMANDS,
} from "./logging";
import { createStore } from "./store";
import { createStores, type Group, initialAccount, type SettingsState, type Stores, type TransfersState } from "./state";
import {
  type AcceptedOffer,
  acceptedOfferFor,
  applyFailed,
  applyFileCompleted,
  applyOfferStatus,
  applyProgress,
  createTransfer,
  type HistoryRecord,
  historyRow,
  isFinished,
  missedAfterDismiss,
  type NewTransfer,
  type OfferRecord,
  type OfferRow,
  offerRow,
  publishActive,
  rememberOffer,
  settleFromHistory,
  type TrackedTransfer,
} from "./transfers";
import { friendsActions, inboxRows } from "./friends-actions";
import { deviceIdIn, nearbyActions, setNearbyVisible } from "./nearby-actions";
import { accountActions } from "./account-actions";
import { postStatus, STATUS_MS, statusOf, type StatusMessage } from "./clipboard";
import { settingsActions } from "./settings-actions";
import type { Actions } from "./actions";

export const REGISTRATIONS = [
  "register_nearby_listeners",
  "register_unified_listeners",
  "register_enrollment_listener",
  "register_friend_listener",
  "register_transfer_offer_listener",
  "register_clipboard_listener",
] as const;

export const RETRY_DELAY_MS = 20000;
export const LINK_POLL_MS = 5000;
/** At most this often the heartbeat's reach of the server re-reads requests and friends. */
export const HEARTBEAT_ASK_MS = 15000;
/** How long a card of an offer that ran out of time here waits to be shown again (two heartbeats). */
export const OFFER_REPROMPT_GRACE_MS = 45000;
/** At most this often an own device the server's roster lacks has the roster read again. */
export const ROSTER_ASK_MS = 3000;
export const RUNNING_REPORT_EVENT = "ui://running-transfers";
export const DIAGNOSTICS_MISSING =
  "Diagnostics are not available in this build — the running native half has no journal commands. Rebuild and restart the app.";

/** An action's failure as the screens see it: the user text, with the code kept. */
export class ActionError extends Error {
  constructor(
    message: string,
    readonly errorCode: string | undefined,
    readonly kind: string | null,
    readonly raw: unknown,
    readonly notFound = false,
  ) {
    super(message);
  }
}


export type BootPhase = "idle" | "booting" | "running" | "boot-failed";

// The screens still take the actions untyped while their calls are brought to the typed form.
type ScreenActions = Record<string, (...args: any[]) => Promise<any>>;

export interface Backend extends Stores {
  actions: ScreenActions;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const arr = <T = unknown>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

function cutError(text: string): string {
  return text.length > 200 ? text.slice(0, 199) + "…" : text;
}

export function createBootstrap(native: NativePort, env: PageEnv) {
  const guest = () => env.storage.getItem("pn.guestMode") === "1";
  const stores = createStores(guest(), serverHost(DEFAULT_SERVER_URL));
  const phase = createStore<BootPhase>("idle");
  /** Why `new_core` failed, once the phase is "boot-failed". */
  const bootError = createStore<unknown>(null);
  const label = native.label();

  // ---- journal and reported failures -------------------------------------------------
  let logLevel = "warn";
  const debugOn = () => logLevel === "debug";

  function journal(level: string, tag: string, message: string): void {
    native.invoke("error_journal_append", { level, tag, message }).catch(() => {});
  }

  let journalSink = false;
  let inSink = false;
  function sinkText(text: string): void {
    if (inSink) return;
    inSink = true;
    try {
      if (journalSink) journal("error", "ui", text);
    } finally {
      inSink = false;
    }
  }
  setErrorTextSink(sinkText);

  /** A failure the page only reports. A part that is not built is no failure: the console only. */
  function report(what: string, err: unknown): void {
    env.console.error(`[newui-backend] ${what} failed (non-fatal):`, err);
    if (!isNotBuilt(err)) sinkText(`${what}: ${cutError(messageOf(err))}`);
  }

  // ---- command wrappers --------------------------------------------------------------
  // A command that answered "not built" is asked once: later calls get the
  // same answer without a trip to the native side.
  const notBuilt = new Map<string, unknown>();
  async function invokeOnce(cmd: string, args: Obj): Promise<unknown> {
    if (notBuilt.has(cmd)) throw notBuilt.get(cmd);
    try {
      return await native.invoke(cmd, args);
    } catch (e) {
      if (isNotBuilt(e)) notBuilt.set(cmd, e);
      throw e;
    }
  }

  async function call(cmd: string, args: Obj = {}): Promise<unknown> {
    const log = debugOn() && !UNLOGGED_COMMANDS.has(cmd) && !notBuilt.has(cmd);
    if (log) journal("debug", "ffi::call", `${cmd}(${formatArgs(args)})`);
    const started = env.now();
    try {
      const r = await invokeOnce(cmd, args);
      if (log) journal("debug", "ffi::call", `${cmd} -> ok dur_ms=${env.now() - started}`);
      return r;
    } catch (e) {
      if (log) journal("debug", "ffi::call", `${cmd} -> ${errorCodeText(e)}`);
      throw e;
    }
  }
  const plain = (cmd: string, args: Obj = {}) => invokeOnce(cmd, args);

  const lastChatty = new Map<string, number>();
  function listenLogged(event: string, h: (p: unknown) => void): () => void {
    return native.listen(event, (payload) => {
      if (debugOn()) {
        const now = env.now();
        const last = lastChatty.get(event);
        if (!CHATTY_EVENTS.has(event) || last === undefined || now - last >= 1000) {
          if (CHATTY_EVENTS.has(event)) lastChatty.set(event, now);
          journal("debug", "ffi::event", `${event} ${formatArgs(payload)}`);
        }
      }
      h(payload);
    });
  }

  async function ensureServerUrl(): Promise<void> {
    try {
      await call("set_server_url", { url: DEFAULT_SERVER_URL });
    } catch (e) {
      report("setServerUrl", e);
    }
  }

  /** Runs a command that reaches the servers; failures become user texts. */
  async function serverCall(cmd: string, args: Obj = {}): Promise<unknown> {
    try {
      return await call(cmd, args);
    } catch (e) {
      // A part this program does not have says so, not "something went wrong".
      if (isNotBuilt(e)) throw e;
      const w = serverWrapped(e);
      if (w.text === GENERIC_TEXT) env.console.log("[pellun] unclassified server error:", messageOf(e));
      throw new ActionError(w.text, w.code ?? undefined, w.kind, e);
    }
  }

  /** The user and e-mail look-ups: user text, and a "not found" mark. */
  async function lookupCall(cmd: string, args: Obj): Promise<unknown> {
    try {
      return await call(cmd, args);
    } catch (e) {
      const w = serverWrapped(e);
      // The core writes the text behind its kind's own ("internal error: handle not verified: …").
      throw new ActionError(w.text, w.code ?? undefined, w.kind, e, messageOf(e).includes("handle not verified:"));
    }
  }

  // ---- device list sources -----------------------------------------------------------
  const sources: { -readonly [K in keyof DeviceSources]: DeviceSources[K] } = {
    unified: [],
    roster: [],
    friends: [],
    selfDeviceId: "",
    serverRoster: null,
    selfOs: env.hostOs ?? null,
  };
  let devicesJson = "[]";
  function remerge(): void {
    const merged = mergeDevices(sources, env.now());
    const json = JSON.stringify(merged);
    if (json === devicesJson) return;
    const prev = stores.devices.get();
    devicesJson = json;
    stores.devices.set(merged);
    if (debugOn()) {
      const changed = merged.filter((r, i) => JSON.stringify(r) !== JSON.stringify(prev[i]));
      const which = changed.length === 0 ? "none" : changed.length === 1 ? changed[0].key : "many";
      journal("debug", "ev", `devices n=${merged.length} changed=${which}`);
    }
  }

  // ---- transfers ---------------------------------------------------------------------
  let tracked: TrackedTransfer[] = [];
  let historyRecords: HistoryRecord[] = [];
  // The code a session's failure event carried: a record that keeps only the reason still shows it.
  const failedCodes = new Map<string, string>();
  // Offers answered yes here, until the session carrying their files starts.
  let acceptedOffers: AcceptedOffer[] = [];
  // Offers seen in this page's life: a dismissed one is told from them when it is missed.
  let rememberedOffers: OfferRow[] = [];
  const ACCEPTED_KEEP = 16;
  const ACCEPTED_MS = 10 * 60 * 1000;

  function follow(offerId: string, sessionId: string): void {
    const t = stores.transfers.get();
    const kept = Object.entries(t.followedBy).filter(([k]) => k !== offerId).slice(-(ACCEPTED_KEEP * 4 - 1));
    stores.transfers.update((x) => ({ ...x, followedBy: { ...Object.fromEntries(kept), [offerId]: sessionId } }));
  }

  function offerAccepting(offer: { id: string; files: { name: string; size: number }[] }): () => void {
    const now = env.now();
    const entry: AcceptedOffer = { id: offer.id, files: offer.files.map((f) => ({ name: f.name, size: f.size })), at: now };
    acceptedOffers = [...acceptedOffers.filter((o) => o.id !== offer.id && now - o.at < ACCEPTED_MS), entry].slice(-ACCEPTED_KEEP);
    return () => {
      acceptedOffers = acceptedOffers.filter((o) => o !== entry);
    };
  }

  function publishTransfers(patch: Partial<TransfersState> = {}): void {
    const self = sources.selfDeviceId;
    const names = { roster: sources.roster, friends: sources.friends };
    const history = historyRecords
      .map((r) => historyRow(r.failure_code || !failedCodes.has(r.id) ? r : { ...r, failure_code: failedCodes.get(r.id) }, names))
      .filter((r) => !self || r.peerDeviceId !== self);
    stores.transfers.update((t) => ({ ...t, active: publishActive(tracked), history, ...patch }));
  }

  function sessionFailed(p: Record<string, unknown>): void {
    const id = str(p.sessionId);
    const code = codeOf(p.error);
    if (code && id) {
      failedCodes.set(id, code);
      if (failedCodes.size > 200) failedCodes.delete(failedCodes.keys().next().value as string);
      if (historyRecords.some((r) => r.id === id)) publishTransfers();
    }
    changeRow(id, (r) => applyFailed(r, errorTextOf(p.error)));
  }

  function changeRow(id: string, fn: (row: TrackedTransfer) => TrackedTransfer): void {
    const i = tracked.findIndex((r) => r.id === id);
    if (i < 0) return;
    tracked = tracked.map((r, j) => (j === i ? fn(r) : r));
    publishTransfers();
  }

  function addTransfer(t: NewTransfer): void {
    tracked = [...tracked.filter((r) => r.id !== t.id), createTransfer(t)];
    publishTransfers();
  }

  const errorTextOf = (e: unknown) => writeNote(noteOf(e, (m) => m));

  // ---- refreshes ---------------------------------------------------------------------
  async function guarded(what: string, fn: () => Promise<void>): Promise<void> {
    try {
      await fn();
    } catch (e) {
      env.console.error(`[newui-backend] ${what} failed (non-fatal):`, e);
    }
  }

  const setConnected = (on: boolean) => stores.account.update((a) => (a.serverConnected === on ? a : { ...a, serverConnected: on }));

  const refreshAccount = () =>
    guarded("refreshAccount", async () => {
      const has = (await call("has_account")) === true;
      if (!has) {
        const had = stores.account.get().hasAccount;
        if (had) env.storage.removeItem("pn.guestMode");
        stores.account.set(initialAccount(guest(), serverHost(DEFAULT_SERVER_URL)));
        return;
      }
      const [accountId, deviceId, cert, link] = await Promise.all([
        call("get_account_id"),
        call("get_device_id"),
        call("get_self_cert"),
        call("server_link_status"),
      ]);
      const l = obj(link);
      const handles = arr<string>(l.handles).filter((h) => typeof h === "string");
      const revoked = l.revoked === true;
      const username = str(l.username);
      const primary = typeof l.primary === "string" ? l.primary : null;
      stores.account.set({
        hasAccount: true,
        mode: "account",
        accountId: str(accountId),
        deviceId: str(deviceId),
        displayName: str(obj(cert).name),
        email: primary ?? handles[0] ?? null,
        emails: handles,
        primary,
        handle: username ? `@${username}` : null,
        serverConnected: !revoked && l.server_live === true,
        revoked,
        revokedBy: revoked ? username || handles[0] || str(l.account_id) : "",
        serverHost: serverHost(DEFAULT_SERVER_URL),
        avatar: typeof l.avatar === "string" ? l.avatar : null,
      });
      if (sources.selfDeviceId !== str(deviceId)) {
        sources.selfDeviceId = str(deviceId);
        remerge();
        publishTransfers();
      }
    });

  const refreshRoster = () =>
    guarded("refreshRoster", async () => {
      sources.roster = arr<RosterDevice>(await call("list_devices"));
      remerge();
      publishTransfers();
    });

  const refreshUnified = () =>
    guarded("refreshUnified", async () => {
      sources.unified = arr<UnifiedRow>(await call("list_unified_devices"));
      remerge();
    });

  // The address or name the user typed to add a friend, by account: what the
  // page calls them while they have no handle of their own.
  const FRIEND_NAMES_KEY = "pn.friendNames";
  const FRIEND_NAMES_CAP = 200;
  function typedNames(): Record<string, string> {
    try {
      const v = JSON.parse(env.storage.getItem(FRIEND_NAMES_KEY) ?? "{}");
      return typeof v === "object" && v !== null ? (v as Record<string, string>) : {};
    } catch {
      return {};
    }
  }
  function rememberFriendName(account: string, typed: string): void {
    const name = typed.trim().replace(/^@/, "");
    if (account === "" || name === "" || /^[0-9a-f]{64}$/.test(name)) return;
    const kept = Object.entries({ ...typedNames(), [account]: name }).slice(-FRIEND_NAMES_CAP);
    env.storage.setItem(FRIEND_NAMES_KEY, JSON.stringify(Object.fromEntries(kept)));
  }
  const withNames = (list: Friend[]): Friend[] => {
    const names = typedNames();
    return list.map((f) => (f.handle || !names[f.account_id] ? f : { ...f, name: names[f.account_id] }));
  };

  function setFriends(given: Friend[]): void {
    const list = withNames(given);
    sources.friends = list;
    stores.friends.update((f) => ({ ...f, friends: list }));
    remerge();
    publishTransfers();
  }

  async function readReconcileTime(): Promise<void> {
    let at = 0;
    try {
      at = Number(obj(await call("server_link_status")).last_friend_reconcile_secs) || 0;
    } catch {
      at = 0;
    }
    stores.friends.update((f) => ({ ...f, lastReconcileAt: at }));
  }

  const refreshFriends = () =>
    guarded("refreshFriends", async () => {
      setFriends(arr<Friend>(await call("friends_snapshot")));
      await readReconcileTime();
    });

  const refreshServerRoster = () =>
    guarded("refreshServerRoster", async () => {
      if ((await call("has_account")) !== true) return;
      await ensureServerUrl();
      const r = await call("get_server_roster");
      const list = Array.isArray(r) ? r : arr(obj(r).devices);
      sources.serverRoster = list.map((d) => ({ deviceId: str(obj(d).deviceId), revoked: obj(d).revoked === true }) as ServerRosterEntry);
      remerge();
    });

  async function readOr<T>(cmd: string, fallback: T): Promise<T> {
    try {
      return (await call(cmd)) as T;
    } catch {
      return fallback;
    }
  }

  const refreshSettings = () =>
    guarded("refreshSettings", async () => {
      const [downloadDir, keystoreBackend, visible, clip, clipFiles, runInBg, autoDelete, autoLock, pinSet, receipts, presence, ble] =
        await Promise.all([
          readOr<unknown>("get_download_dir", ""),
          readOr<unknown>("keystore_backend", ""),
          readOr<unknown>("is_nearby_visible", false),
          readOr<unknown>("clipboard_is_enabled", false),
          readOr<unknown>("clipboard_files_auto_sync", false),
          readOr<unknown>("get_run_in_background", true),
          readOr<unknown>("auto_delete_days", null),
          readOr<unknown>("auto_lock_minutes", null),
          readOr<unknown>("app_pin_set", null),
          readOr<unknown>("read_receipts", false),
          readOr<unknown>("presence_online", true),
          readOr<unknown>("ble_plane_state", { started: false, advertising: null, scanning: null }),
        ]);
      const b = obj(ble);
      const triState = (v: unknown) => (typeof v === "boolean" ? v : null);
      stores.settings.update((s) => ({
        ...s,
        downloadDir: str(downloadDir),
        keystoreBackend: str(keystoreBackend),
        visible: visible === true,
        clipboardSync: clip === true,
        clipboardFilesAutoSync: clipFiles === true,
        runInBackground: runInBg !== false,
        autoDeleteDays: typeof autoDelete === "number" ? autoDelete : 0,
        autoLockMinutes: typeof autoLock === "number" ? autoLock : 0,
        appPinSet: typeof pinSet === "boolean" ? pinSet : null,
        readReceipts: receipts === true,
        presenceOnline: presence !== false,
        blePlane: { started: b.started === true, advertising: triState(b.advertising), scanning: triState(b.scanning) },
      }));
      stores.clipboard.update((c) => (c.enabled === (clip === true) ? c : { ...c, enabled: clip === true }));
    });

  const refreshFirewall = () =>
    guarded("refreshFirewall", async () => {
      const f = obj(await call("firewall_status"));
      const state = str(f.state);
      const firewall = state === "needs_fix" || state === "unknown" ? { kind: f.kind, state, ports: f.ports } : null;
      stores.settings.update((s) => ({ ...s, firewall }));
    });

  const refreshHistory = () =>
    guarded("refreshHistory", async () => {
      historyRecords = arr<HistoryRecord>(await call("list_transfer_history", { peer: null }));
      const recorded = new Map(historyRecords.map((r) => [r.id, r]));
      tracked = tracked.map((r) => {
        const rec = recorded.get(r.id);
        return rec ? settleFromHistory(r, rec) : r;
      });
      publishTransfers({ historyRead: true });
    });

  let filesConsentAsked = false;
  let statusTimer: TimerHandle | null = null;
  // Each post restarts the 8 s after which the line clears.
  function clipStatus(event: string, payload: unknown): void {
    const next = statusOf(event, payload);
    if (!next) return;
    stores.clipboard.update((c) => ({ ...c, status: postStatus(c.status as StatusMessage | null, next) }));
    if (statusTimer !== null) env.clearTimeout(statusTimer);
    statusTimer = env.setTimeout(() => {
      statusTimer = null;
      stores.clipboard.update((c) => ({ ...c, status: null }));
    }, STATUS_MS);
  }

  const refreshClipboardHistory = () =>
    guarded("refreshClipboardHistory", async () => {
      const history = arr(await plain("clipboard_history"));
      stores.clipboard.update((c) => ({ ...c, history }));
    });

  const groupRow = (g: unknown): Group => {
    const o = obj(g);
    return {
      groupId: str(o.group_id),
      name: str(o.name),
      members: arr<string>(o.member_account_ids),
      owner: str(o.owner),
      createdAt: Number(o.created_at) || 0,
    };
  };

  const refreshGroups = () =>
    guarded("refreshGroups", async () => {
      stores.groups.set(arr(await call("list_groups")).map(groupRow));
    });

  const refreshServerGroups = () =>
    guarded("refreshServerGroups", async () => {
      await ensureServerUrl();
      const r = await call("refresh_groups");
      if (Array.isArray(r)) stores.groups.set(r.map(groupRow));
    });

  const refreshFriendRequests = () =>
    guarded("refreshFriendRequests", async () => {
      await ensureServerUrl();
      const requests = arr(await call("list_friend_requests"));
      stores.friends.update((f) => ({ ...f, requests }));
    });

  const refreshMailbox = () =>
    guarded("refreshMailbox", async () => {
      let shares: unknown[] = [];
      try {
        const s = await call("share_list");
        shares = Array.isArray(s) ? s : typeof s === "string" ? arr(JSON.parse(s)) : [];
      } catch {
        shares = [];
      }
      stores.mailbox.update((m) => ({ ...m, shares }));
      if ((await call("has_account")) !== true) return;
      await ensureServerUrl();
      const inbox = inboxRows(arr(await call("list_mailbox_batches")));
      stores.mailbox.update((m) => ({ ...m, inbox, inboxRead: true }));
    });

  // ---- auto-register retrier ---------------------------------------------------------
  let retryGen = 0;
  let retryTimer: TimerHandle | null = null;
  let retryAttempts = 0;
  const connected = () => stores.account.get().serverConnected;

  async function attempt(gen: number): Promise<void> {
    if (gen !== retryGen || connected()) return;
    retryTimer = null;
    try {
      if ((await call("has_account")) !== true) return;
      if (gen !== retryGen) return;
      await call("register_with_server");
      await call("start_presence_heartbeat");
    } catch (e) {
      if (gen !== retryGen || connected()) return;
      retryAttempts++;
      if (retryAttempts === 1 || retryAttempts % 5 === 0) {
        env.console.log(`[pellun] auto-register/heartbeat failed (attempt ${retryAttempts}); retrying in ${RETRY_DELAY_MS}ms`, e);
      }
      retryTimer = env.setTimeout(() => void attempt(gen), RETRY_DELAY_MS);
      return;
    }
    if (gen !== retryGen) return;
    retryAttempts = 0;
    setConnected(true);
    await refreshAccount();
    await refreshServerGroups();
  }

  const retrier = {
    kick(): Promise<void> {
      retryGen++;
      if (retryTimer !== null) env.clearTimeout(retryTimer);
      retryTimer = null;
      retryAttempts = 0;
      return attempt(retryGen);
    },
    cancel(): void {
      retryGen++;
      if (retryTimer !== null) env.clearTimeout(retryTimer);
      retryTimer = null;
    },
  };

  // ---- friend-graph converge (shared while in flight) --------------------------------
  const FRIENDS_CONVERGE_MS = 60000;
  let friendsInFlight: Promise<void> | null = null;
  let friendsStartedAt = -Infinity;
  function convergeFriends(force = false): Promise<void> {
    if (friendsInFlight) return friendsInFlight;
    if (!force && env.now() - friendsStartedAt < FRIENDS_CONVERGE_MS) return Promise.resolve();
    friendsStartedAt = env.now();
    friendsInFlight = (async () => {
      try {
        await ensureServerUrl();
        setFriends(arr<Friend>(await call("list_friends")));
        await readReconcileTime();
      } catch (e) {
        report("listFriends", e);
      } finally {
        friendsInFlight = null;
      }
      await refreshFriendRequests();
    })();
    return friendsInFlight;
  }

  // The page's "Refresh from server": one list_friends at a time, its
  // failure the caller's to show.
  let listInFlight: Promise<void> | null = null;
  function listFriendsShared(): Promise<void> {
    if (listInFlight) return listInFlight;
    listInFlight = (async () => {
      try {
        await ensureServerUrl();
        const [list] = await Promise.all([serverCall("list_friends"), refreshFriendRequests()]);
        setFriends(arr<Friend>(list));
        await readReconcileTime();
      } finally {
        listInFlight = null;
      }
    })();
    return listInFlight;
  }

  // ---- foreground edge ---------------------------------------------------------------
  let lastMailboxEdge = -Infinity;
  async function foregroundEdge(): Promise<void> {
    try {
      await call("set_app_foreground", { isForeground: true });
    } catch (e) {
      report("setAppForeground", e);
    }
    if (env.now() - lastMailboxEdge >= 30000) {
      lastMailboxEdge = env.now();
      void refreshMailbox();
    }
    if (stores.account.get().hasAccount) void convergeFriends();
  }

  function installForegroundEdge(): void {
    env.onVisibility((visible) => {
      if (visible) void foregroundEdge();
    });
    env.onOnline(() => void foregroundEdge());
    native.listen(SHELL_FOCUS, (p) => {
      if (obj(p).focused !== false) void foregroundEdge();
    });
    let lastTick = env.now();
    env.setInterval(() => {
      const now = env.now();
      const gap = now - lastTick;
      lastTick = now;
      if (gap >= 120000) void foregroundEdge();
    }, 10000);
  }

  // ---- running-transfers report ------------------------------------------------------
  let lastRunning: number | null = null;
  function reportRunning(): void {
    const running = stores.transfers.get().active.filter((t) => t.state === "running").length;
    if (running === lastRunning) return;
    lastRunning = running;
    native.emit(RUNNING_REPORT_EVENT, { label, running }).catch((e) => report("report running transfers", e));
  }

  // ---- store events ------------------------------------------------------------------
  const payloadOf = (p: unknown) => obj(p);
  const STORE_EVENTS: [string, (p: Obj) => void][] = [
    ["onUnifiedDeviceAppeared", (p) => upsertUnified(p.device)],
    ["onUnifiedDeviceUpdated", (p) => upsertUnified(p.device)],
    [
      "onUnifiedDeviceLost",
      (p) => {
        if (sources.unified.some((u) => u.key === p.key && isFriendRow(u))) friendRowsChanged();
        sources.unified = sources.unified.filter((u) => u.key !== p.key);
        remerge();
      },
    ],
    ["onPeerLinkState", () => void refreshUnified()],
    ["onPairingStateChanged", () => void refreshUnified()],
    ["onNearbyVisibilityChanged", (p) => stores.settings.update((s) => ({ ...s, visible: p.visible === true }))],
    ["onProgress", progress],
    ["onIncomingProgress", progress],
    ["onFileCompleted", (p) => changeRow(str(p.sessionId), (r) => applyFileCompleted(r, str(p.fileId)))],
    ["onIncomingFileCompleted", (p) => changeRow(str(p.sessionId), (r) => applyFileCompleted(r, str(p.fileId)))],
    ["onSessionFailed", sessionFailed],
    ["onIncomingSessionFailed", sessionFailed],
    ["onIncomingSession", incomingSession],
    ["onTransferHistoryChanged", () => void refreshHistory()],
    ["onSettingsChanged", () => void refreshSettings()],
    ["onFriendsChanged", () => void refreshFriends()],
    ["onFriendPresence", () => void refreshFriends()],
    ["onFriendRequest", () => void refreshFriendRequests()],
    [
      "onFriendAccepted",
      () => {
        void refreshFriends();
        void convergeFriends(true);
      },
    ],
    ["onGroupsChanged", () => void refreshGroups()],
    [
      "onRosterUpdated",
      () => {
        void retrier.kick();
        void refreshRoster();
        void refreshAccount();
        void refreshServerRoster();
      },
    ],
    [
      "onAccountRevoked",
      (p) => {
        env.console.error(`[newui-backend] this device was REVOKED by account ${str(p.handle) || str(p.account_id)}`);
        retrier.cancel();
        setConnected(false);
        void refreshAccount();
      },
    ],
    ["onIncomingOffer", incomingOffer],
    ["onOfferDismissed", offerDismissed],
    ["onOfferStatus", (p) => changeRow(str(p.offer_id), (r) => applyOfferStatus(r, str(p.status)))],
    ["onOfferSessionStarted", offerSessionStarted],
    ["onMailboxNotify", () => void refreshMailbox()],
    ["onClipboardHistoryChanged", () => void refreshClipboardHistory()],
    ["onClipboardText", () => void refreshClipboardHistory()],
    [
      "onClipboardFilesPending",
      (p) => {
        void refreshClipboardHistory();
        clipStatus("onClipboardFilesPending", p);
      },
    ],
    ["onClipboardFilesReady", (p) => clipStatus("onClipboardFilesReady", p)],
    ["onClipboardFailed", (p) => clipStatus("onClipboardFailed", p)],
    ["onClipboardPasteProgress", (p) => clipStatus("onClipboardPasteProgress", p)],
    [
      "onClipboardFileBlocked",
      () => {
        // The consent is asked once in the page's life.
        if (filesConsentAsked) return;
        filesConsentAsked = true;
        stores.clipboard.update((c) => ({ ...c, needsFilesConsent: true }));
      },
    ],
  ];
  // Listened to without debug lines.
  const PLAIN_EVENTS = new Set(["onClipboardHistoryChanged", "onSettingsChanged"]);

  function upsertUnified(device: unknown): void {
    const d = obj(device);
    if (typeof d.key !== "string") return;
    const row = d as unknown as UnifiedRow;
    const i = sources.unified.findIndex((u) => u.key === row.key);
    if (i >= 0 && isFriendRow(sources.unified[i])) friendRowsChanged();
    if (isFriendRow(row)) friendRowsChanged();
    if (row.tier === "own") ownRowSeen(str(row.device_id));
    sources.unified = i < 0 ? [...sources.unified, row] : sources.unified.map((u, j) => (j === i ? row : u));
    remerge();
  }

  // A device of this account the server's roster did not list when it was
  // read (one that joined or recovered since) is asked of the server again,
  // so the device shows as soon as it is heard, not at the next restart.
  let rosterAskedAt = -Infinity;
  function ownRowSeen(deviceId: string): void {
    const roster = sources.serverRoster;
    if (deviceId === "" || roster === null || roster.some((d) => d.deviceId === deviceId)) return;
    if (env.now() - rosterAskedAt < ROSTER_ASK_MS) return;
    rosterAskedAt = env.now();
    void refreshServerRoster();
  }

  // A friend's device rows come and go without a presence event: the
  // friends list re-reads whether the friend is there, so Friends and Home
  // say the same.
  const isFriendRow = (u: UnifiedRow) => u.tier === "friend" || !!u.friend_account_id;
  let friendsReread: TimerHandle | null = null;
  function friendRowsChanged(): void {
    if (friendsReread !== null) return;
    friendsReread = env.setTimeout(() => {
      friendsReread = null;
      void refreshFriends();
    }, 250);
  }

  function progress(p: Obj): void {
    const rate = typeof p.bytesPerSec === "number" ? p.bytesPerSec : undefined;
    changeRow(str(p.sessionId), (r) => applyProgress(r, str(p.fileId), Number(p.committed_offset) || 0, rate));
  }

  function incomingSession(p: Obj): void {
    const s = obj(p.session);
    const id = str(s.sessionId);
    if (!id) return;
    addTransfer({
      id,
      direction: "received",
      peer: str(s.senderName),
      peerDeviceId: str(s.senderDeviceId),
      state: "running",
      items: arr(p.files ?? s.files).map((f) => ({ key: str(obj(f).fileId), name: str(obj(f).name), size: Number(obj(f).size) || 0 })),
      cancellable: true,
      pausable: false,
    });
    if (Object.values(stores.transfers.get().followedBy).includes(id)) return;
    const now = env.now();
    acceptedOffers = acceptedOffers.filter((o) => now - o.at < ACCEPTED_MS);
    const files = arr(p.files ?? s.files).map((f) => ({ name: str(obj(f).name), size: Number(obj(f).size) || 0 }));
    const i = acceptedOfferFor(acceptedOffers, files);
    if (i < 0) return;
    const offerId = acceptedOffers[i].id;
    acceptedOffers = acceptedOffers.filter((_, j) => j !== i);
    follow(offerId, id);
  }

  // An offer that ran out of time here is shown again at the next heartbeat
  // while its sender still waits: its card stays through that gap instead of
  // going and coming back, and goes only when the offer is not shown again.
  const expiring = new Map<string, TimerHandle>();

  function incomingOffer(p: Obj): void {
    const given = obj(p.offer ?? p) as unknown as OfferRecord;
    if (typeof given.offer_id !== "string") return;
    // A friend with no handle goes by the name this page knows them by.
    const friend = sources.friends.find((f) => f.account_id === given.from_account);
    const o = given.from_display_name || !friend?.name ? given : { ...given, from_display_name: friend.name };
    const held = expiring.get(o.offer_id);
    if (held !== undefined) {
      env.clearTimeout(held);
      expiring.delete(o.offer_id);
    }
    const row = offerRow(o);
    rememberedOffers = rememberOffer(rememberedOffers, row);
    stores.transfers.update((t) => ({
      ...t,
      offers: t.offers.some((x) => x.id === row.id) ? t.offers : [...t.offers, row],
      missed: t.missed.some((m) => m.id === row.id) ? t.missed.filter((m) => m.id !== row.id) : t.missed,
    }));
  }

  function offerDismissed(p: Obj): void {
    const id = str(p.offer_id);
    const reason = str(p.reason);
    const held = expiring.get(id);
    if (held !== undefined) env.clearTimeout(held);
    expiring.delete(id);
    if (reason === "expired" && stores.transfers.get().offers.some((o) => o.id === id)) {
      expiring.set(
        id,
        env.setTimeout(() => {
          expiring.delete(id);
          // Answered meanwhile: nothing was missed.
          if (stores.transfers.get().offers.some((o) => o.id === id)) dropOffer(id, reason);
        }, OFFER_REPROMPT_GRACE_MS),
      );
      return;
    }
    dropOffer(id, reason);
  }

  function dropOffer(id: string, reason: string): void {
    stores.transfers.update((t) => ({
      ...t,
      offers: t.offers.filter((o) => o.id !== id),
      missed: missedAfterDismiss(t.missed, rememberedOffers, id, reason, env.now()),
    }));
  }

  function offerSessionStarted(p: Obj): void {
    const offerId = str(p.offer_id);
    const sessionId = str(p.session_id);
    if (!offerId || !sessionId || offerId === sessionId) return;
    changeRow(offerId, (r) => ({ ...r, id: sessionId, state: "running" }));
    follow(offerId, sessionId);
  }

  // ---- the UI feed -------------------------------------------------------------------
  const feedListeners = new Set<(ev: FeedEvent) => void>();
  const peerState = new PeerStateKeeper();
  let feedInstalled = false;
  let peerPhaseRegistered = false;

  function publishFeed(ev: FeedEvent): void {
    for (const l of [...feedListeners]) {
      try {
        l(ev);
      } catch (e) {
        report("feed listener", e);
      }
    }
  }

  async function installFeed(): Promise<void> {
    if (!feedInstalled) {
      feedInstalled = true;
      for (const name of Object.keys(FEED_EVENTS)) {
        listenLogged(name, (payload) => {
          const ev = feedFromEvent(name, payload);
          if (ev && peerState.accept(ev)) publishFeed(ev);
        });
      }
    }
    if (!peerPhaseRegistered) {
      peerPhaseRegistered = true;
      try {
        await call("register_peer_phase_listener");
      } catch (e) {
        peerPhaseRegistered = false;
        env.console.error("[newui-backend] subscribeEvents listen failed (non-fatal):", e);
      }
    }
  }

  function subscribeEvents(listener: (ev: FeedEvent) => void): () => void {
    feedListeners.add(listener);
    void installFeed();
    const seen = peerState.latest();
    queueMicrotask(() => {
      for (const ev of seen) {
        if (!feedListeners.has(listener)) return;
        try {
          listener(ev);
        } catch (e) {
          report("feed listener", e);
        }
      }
    });
    return () => {
      feedListeners.delete(listener);
    };
  }

  // ---- start-up ----------------------------------------------------------------------
  function probes(): void {
    call("error_journal_path").then(
      () => {
        stores.settings.update((s) => ({ ...s, caps: { ...s.caps, journal: true } }));
        journalSink = true;
      },
      () => {},
    );
    readJournalLevel(true);
    call("cancel_transfer_offer", { offerId: "" }).then(
      () => setCap("cancelOffer", true),
      (e) => setCap("cancelOffer", !isMissingCommand(e)),
    );
    call("grant_settings_supported").then(
      (v) => setCap("grantSettings", v === true),
      () => setCap("grantSettings", false),
    );
  }

  function setCap(name: keyof SettingsState["caps"], on: boolean): void {
    stores.settings.update((s) => ({ ...s, caps: { ...s.caps, [name]: on } }));
  }

  function readJournalLevel(probe: boolean): Promise<void> {
    return plain("journal_level").then(
      (v) => {
        if (probe) setCap("journalLevel", true);
        if (typeof v === "string") logLevel = v;
      },
      () => {},
    );
  }

  // The receiver, the stored visibility and discovery need no account: a
  // guest runs them too, or it could never receive.
  let nearbyStarted = false;
  let discoveryStarted = false;
  let accountChecked = false;
  async function startNearby(): Promise<void> {
    if (!nearbyStarted) {
      nearbyStarted = true;
      try {
        await call("start_receiver");
      } catch (e) {
        env.console.log("[pellun] ensureNearbyReceiver: start_receiver failed (non-fatal):", e);
      }
      if (env.storage.getItem("pn.nearbyVisible") === "1") {
        try {
          await call("set_nearby_visible", { visible: true, timeoutSecs: 0 });
        } catch (e) {
          report("setNearbyVisible", e);
        }
      }
    }
    // A guest's discovery has no account to announce and is refused; once
    // the guest joins or makes one, the account's adverts start here.
    if (discoveryStarted) return;
    try {
      await call("start_discovery");
      discoveryStarted = true;
    } catch (e) {
      // A guest's device has no account to announce: the core's "NoAccount" is its answer, not a failure.
      const noAccount = typeof e === "object" && e !== null && (e as { code?: unknown }).code === "NoAccount";
      if (!(guest() && noAccount)) report("startDiscovery", e);
    }
  }

  async function adopt(): Promise<void> {
    if (env.storage.getItem("pn.nameUserSet") !== "1") {
      try {
        const osName = str(await call("get_os_device_name")).trim();
        const cert = obj(await call("get_self_cert"));
        if (osName !== "" && osName !== str(cert.name)) {
          const deviceId = await call("get_device_id");
          await call("set_device_display_name", { deviceId, name: osName });
        }
      } catch (e) {
        report("reconcileSelfDeviceName", e);
      }
    }
    await startNearby();
    try {
      await call("set_ble_visible", { mode: "contacts-only" });
      await call("start_ble_control");
    } catch (e) {
      report("startBleControl", e);
    }
    await ensureServerUrl();
    void retrier.kick();
  }

  // The server is asked again for requests and friends whenever the
  // heartbeat has reached it since the last ask: a request or an answer
  // made while this page runs shows without a restart, pushed or not.
  let lastContactSeen = 0;
  let requestsAskedAt = -Infinity;
  function onServerContact(contact: number): void {
    if (!(contact > lastContactSeen)) return;
    lastContactSeen = contact;
    if (env.now() - requestsAskedAt < HEARTBEAT_ASK_MS) return;
    requestsAskedAt = env.now();
    // The friends list brings the requests along when it is due itself.
    if (!friendsInFlight && env.now() - friendsStartedAt >= FRIENDS_CONVERGE_MS) void convergeFriends();
    else void refreshFriendRequests();
  }

  async function pollLink(): Promise<void> {
    if (!stores.account.get().hasAccount) return;
    try {
      const l = obj(await call("server_link_status"));
      const live = l.revoked !== true && l.server_live === true;
      setConnected(live);
      if (live) onServerContact(Number(l.last_server_contact_secs) || 0);
    } catch (e) {
      env.console.error("[newui-backend] serverLinkStatus failed (non-fatal):", e);
    }
  }

  let started = false;
  async function start(): Promise<void> {
    if (started) return;
    started = true;
    phase.set("booting");
    try {
      await call("new_core", { downloadDir: env.storage.getItem("pn.downloadDir") ?? null });
    } catch (e) {
      env.console.error("[newui-backend] boot failed:", e);
      bootError.set(e);
      phase.set("boot-failed");
      return;
    }
    probes();
    for (const name of REGISTRATIONS) {
      try {
        await call(name);
      } catch (e) {
        env.console.error(`[newui-backend] ${name} failed — that lane will not update:`, e);
      }
    }
    for (const [event, h] of STORE_EVENTS) {
      try {
        const wrap = (p: unknown) => h(payloadOf(p));
        if (PLAIN_EVENTS.has(event)) native.listen(event, wrap);
        else listenLogged(event, wrap);
      } catch (e) {
        report(`subscribe ${event}`, e);
      }
      if (event === "onGroupsChanged") installForegroundEdge();
    }
    stores.transfers.subscribe(reportRunning);
    reportRunning();
    let has = false;
    try {
      has = (await call("has_account")) === true;
    } catch (e) {
      report("hasAccount", e);
    }
    accountChecked = true;
    if (has) await adopt();
    else if (guest()) await startNearby();
    await Promise.all([
      refreshAccount(),
      refreshRoster(),
      refreshUnified(),
      refreshFriends(),
      refreshSettings(),
      refreshHistory(),
      refreshClipboardHistory(),
      refreshGroups(),
    ]);
    void refreshFriendRequests();
    void refreshMailbox();
    void refreshServerGroups();
    void refreshServerRoster();
    void refreshFirewall();
    env.setInterval(() => void pollLink(), LINK_POLL_MS);
    phase.set("running");
  }

  // ---- actions -----------------------------------------------------------------------
  const nearby = nearbyActions({
    stores,
    env,
    call,
    serverCall,
    ensureServerUrl,
    openDialog: (o) => native.openDialog(o),
    addTransfer,
    failTransfer: (id, text) => changeRow(id, (r) => applyFailed(r, text)),
    forgetTransfer: (id) => {
      tracked = tracked.filter((r) => r.id !== id);
      publishTransfers();
    },
    errorText: errorTextOf,
    refresh: { roster: refreshRoster, serverRoster: refreshServerRoster, unified: refreshUnified, account: refreshAccount, history: refreshHistory, mailbox: refreshMailbox },
  });
  const setDownloadDir = async (path: string) => {
    await call("set_download_dir", { path });
    env.storage.setItem("pn.downloadDir", path);
    void refreshSettings();
  };
  const actions: Actions = {
    subscribeEvents: async (listener: (ev: FeedEvent) => void) => subscribeEvents(listener),
    // A finished row leaves the active list once the user is done with it;
    // its record stays in Activity.
    dismissTransfer: async (id: string) => {
      const before = tracked.length;
      tracked = tracked.filter((r) => r.id !== id || !isFinished(r));
      if (tracked.length !== before) publishTransfers();
    },
    verifyAppPin: async (pin: string) => (await plain("verify_app_pin", { pin })) === true,
    copyText: async (text: string) => {
      await call("clipboard_copy_text", { text });
    },
    setClipboardSync: async (on: boolean) => {
      await call("clipboard_set_enabled", { enabled: on });
      await refreshSettings();
    },
    pinClip: async (key: string, pinned: boolean) => {
      await call("clipboard_history_set_pinned", { key, pinned });
      await refreshClipboardHistory();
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
      await refreshClipboardHistory();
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
        await refreshSettings();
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
      await readJournalLevel(false);
    },
    setDownloadDir,
    chooseFolder: async (title?: string) => {
      const paths = await native.openDialog({ directory: true, multiple: false, title } as OpenDialogOptions);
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
      if (accountChecked && !stores.account.get().hasAccount) await startNearby();
    },
    ...accountActions({
      stores,
      env,
      call,
      serverCall,
      lookupCall,
      ensureServerUrl,
      listen: (event, h) => listenLogged(event, (p) => h(payloadOf(p))),
      errorText: errorTextOf,
      adopt,
      kickRetrier: () => void retrier.kick(),
      deviceIdOf: (k) => deviceIdIn(stores.devices.get(), k),
      refresh: { account: refreshAccount, roster: refreshRoster },
    }),
    ...friendsActions({
      stores,
      env,
      call,
      serverCall,
      ensureServerUrl,
      openDialog: (o) => native.openDialog(o),
      offerAccepting,
      rememberFriendName,
      refresh: {
        friends: refreshFriends,
        listFriends: listFriendsShared,
        friendRequests: refreshFriendRequests,
        groups: refreshGroups,
        serverGroups: refreshServerGroups,
        mailbox: refreshMailbox,
        roster: refreshRoster,
      },
    }),
    ...nearby,
    ...settingsActions({
      stores,
      call,
      serverCall,
      setVisible: (visible) => setNearbyVisible({ call, env, stores }, visible),
      setDownloadDir: (path) => setDownloadDir(path),
      chooseFolder: async (title, start) => {
        const paths = await native.openDialog({ directory: true, multiple: false, title, defaultPath: start } as OpenDialogOptions);
        return paths && paths.length > 0 ? paths[0] : null;
      },
      refresh: { settings: refreshSettings, history: refreshHistory, firewall: refreshFirewall, account: refreshAccount },
    }),
  };

  // Each action's call and outcome go to the debug journal.
  function instrument(all: Actions): Actions {
    const out: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
    for (const [name, fn] of Object.entries(all) as [string, (...args: unknown[]) => Promise<unknown>][]) {
      if (name === "journalAppend" || name === "journalRead") {
        out[name] = fn;
        continue;
      }
      out[name] = async (...args: unknown[]) => {
        const log = debugOn();
        if (log) journal("debug", "ui", formatActionCall(name, args));
        try {
          const r = await fn(...args);
          if (log) journal("debug", "ui", `${name} -> ok`);
          return r;
        } catch (e) {
          if (log) journal("debug", "ui", formatActionError(name, e));
          throw e;
        }
      };
    }
    return out as unknown as Actions;
  }

  const backend: Backend = { ...stores, actions: instrument(actions) as unknown as ScreenActions };
  for (const name of ["clipboard", "friends", "groups", "account", "settings", "mailbox", "enrollment"] as const) {
    stores[name].subscribe(() => {
      if (debugOn()) journal("debug", "ev", name);
    });
  }

  return {
    backend,
    stores,
    phase,
    bootError,
    start,
    /** Debug journal lines of the page (nav, ev, ui). */
    debugLog(tag: string, text: string): void {
      if (debugOn()) journal("debug", tag, text);
    },
    warnLog(tag: string, text: string): void {
      journal("warn", tag, text);
    },
    isDebug: debugOn,
    report,
    call,
    serverCall,
    lookupCall,
    ensureServerUrl,
    addTransfer,
    retrier,
    foregroundEdge,
    refresh: {
      account: refreshAccount,
      roster: refreshRoster,
      unified: refreshUnified,
      friends: refreshFriends,
      serverRoster: refreshServerRoster,
      settings: refreshSettings,
      firewall: refreshFirewall,
      history: refreshHistory,
      clipboardHistory: refreshClipboardHistory,
      groups: refreshGroups,
      serverGroups: refreshServerGroups,
      friendRequests: refreshFriendRequests,
      mailbox: refreshMailbox,
    },
  };
}

export type Bootstrap = ReturnType<typeof createBootstrap>;
