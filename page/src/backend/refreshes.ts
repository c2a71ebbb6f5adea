// The page's reads of the core and the server into its stores. Each read
// logs its failure and leaves the store as it was; the friends list from the
// server is shared while one read of it runs.
import { serverHost, DEFAULT_SERVER_URL } from "./config";
import type { Commands } from "./commands";
import type { DeviceList } from "./device-sources";
import type { Friend, RosterDevice, ServerRosterEntry, UnifiedRow } from "./devices";
import type { PageEnv } from "./env";
import { inboxRows } from "./friends-actions";
import { type Group, initialAccount, type Stores } from "./state";
import type { TransferTracker } from "./transfer-tracker";
import type { HistoryRecord } from "./transfers";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const arr = <T = unknown>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

export type Refreshes = ReturnType<typeof createRefreshes>;

export function createRefreshes(ctx: {
  env: PageEnv;
  stores: Stores;
  guest(): boolean;
  commands: Commands;
  devices: DeviceList;
  tracker: TransferTracker;
}) {
  const { env, stores, guest, tracker } = ctx;
  const { call, plain, serverCall, ensureServerUrl, report } = ctx.commands;
  const { sources, remerge } = ctx.devices;
  const { publishTransfers } = tracker;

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
      tracker.settleHistory(arr<HistoryRecord>(await call("list_transfer_history", { peer: null })));
    });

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

  return {
    setConnected,
    rememberFriendName,
    convergeFriends,
    /** Whether the friends list is due from the server (none running, the last one old enough). */
    friendsDue: () => !friendsInFlight && env.now() - friendsStartedAt >= FRIENDS_CONVERGE_MS,
    listFriendsShared,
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
  };
}
