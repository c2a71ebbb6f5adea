// The core's events that change a store, each with what it changes: the
// device rows, the transfers, the friends, the settings, the clipboard.
import type { DeviceList } from "./device-sources";
import type { UnifiedRow } from "./devices";
import type { PageEnv, TimerHandle } from "./env";
import { postStatus, STATUS_MS, statusOf, type StatusMessage } from "./clipboard";
import type { Refreshes } from "./refreshes";
import type { Retrier } from "./retrier";
import type { Stores } from "./state";
import type { TransferTracker } from "./transfer-tracker";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

/** At most this often an own device the server's roster lacks has the roster read again. */
export const ROSTER_ASK_MS = 3000;

/** Listened to without debug lines. */
export const PLAIN_EVENTS = new Set(["onClipboardHistoryChanged", "onSettingsChanged"]);

/** Each store event's name and handler, in the order they are listened to. */
export function storeEvents(ctx: {
  env: PageEnv;
  stores: Stores;
  devices: DeviceList;
  tracker: TransferTracker;
  refresh: Refreshes;
  retrier: Retrier;
}): [string, (p: Obj) => void][] {
  const { env, stores, tracker, refresh, retrier } = ctx;
  const { sources, remerge } = ctx.devices;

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

  const events: [string, (p: Obj) => void][] = [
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
    ["onPeerLinkState", () => void refresh.unified()],
    ["onPairingStateChanged", () => void refresh.unified()],
    ["onNearbyVisibilityChanged", (p) => stores.settings.update((s) => ({ ...s, visible: p.visible === true }))],
    ["onProgress", tracker.progress],
    ["onIncomingProgress", tracker.progress],
    ["onFileCompleted", tracker.fileCompleted],
    ["onIncomingFileCompleted", tracker.fileCompleted],
    ["onSessionFailed", tracker.sessionFailed],
    ["onIncomingSessionFailed", tracker.sessionFailed],
    ["onIncomingSession", tracker.incomingSession],
    ["onTransferHistoryChanged", () => void refresh.history()],
    ["onSettingsChanged", () => void refresh.settings()],
    ["onFriendsChanged", () => void refresh.friends()],
    ["onFriendPresence", () => void refresh.friends()],
    ["onFriendRequest", () => void refresh.friendRequests()],
    [
      "onFriendAccepted",
      () => {
        void refresh.friends();
        void refresh.convergeFriends(true);
      },
    ],
    ["onGroupsChanged", () => void refresh.groups()],
    [
      "onRosterUpdated",
      () => {
        void retrier.kick();
        void refresh.roster();
        void refresh.account();
        void refresh.serverRoster();
      },
    ],
    [
      "onAccountRevoked",
      (p) => {
        env.console.error(`[newui-backend] this device was REVOKED by account ${str(p.handle) || str(p.account_id)}`);
        retrier.cancel();
        refresh.setConnected(false);
        void refresh.account();
      },
    ],
    ["onIncomingOffer", tracker.incomingOffer],
    ["onOfferDismissed", tracker.offerDismissed],
    ["onOfferStatus", tracker.offerStatus],
    ["onOfferSessionStarted", tracker.offerSessionStarted],
    ["onMailboxNotify", () => void refresh.mailbox()],
    ["onClipboardHistoryChanged", () => void refresh.clipboardHistory()],
    ["onClipboardText", () => void refresh.clipboardHistory()],
    [
      "onClipboardFilesPending",
      (p) => {
        void refresh.clipboardHistory();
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
    void refresh.serverRoster();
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
      void refresh.friends();
    }, 250);
  }

  return events;
}
