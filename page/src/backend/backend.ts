// The page's bootstrap: the only code that calls commands or listens to
// events. It makes the stores and the parts below it in the order they need
// each other, wires the action tables onto them, and hands the screens one
// `backend` object (the stores and the actions).
import type { OpenDialogOptions } from "../bridge/native";
import { accountActions } from "./account-actions";
import type { Actions } from "./actions";
import { createCommands } from "./commands";
import { DEFAULT_SERVER_URL, serverHost } from "./config";
import { createDeviceList } from "./device-sources";
import type { NativePort, PageEnv } from "./env";
import { createFeedHub } from "./feed-hub";
import { createForeground } from "./foreground";
import { friendsActions } from "./friends-actions";
import { formatActionCall, formatActionError } from "./logging";
import { deviceIdIn, nearbyActions, setNearbyVisible } from "./nearby-actions";
import { pageActions } from "./page-actions";
import { createRefreshes } from "./refreshes";
import { createRetrier } from "./retrier";
import { settingsActions } from "./settings-actions";
import { createStores, type Stores } from "./state";
import { createStore } from "./store";
import { storeEvents } from "./store-events";
import { type BootPhase, createStartup } from "./startup";
import { createTransferTracker, errorTextOf } from "./transfer-tracker";

export { ActionError } from "./commands";
export { type BootPhase, REGISTRATIONS } from "./startup";

export interface Backend extends Stores {
  actions: Actions;
}

const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

export function createBootstrap(native: NativePort, env: PageEnv) {
  const guest = () => env.storage.getItem("pn.guestMode") === "1";
  const stores = createStores(guest(), serverHost(DEFAULT_SERVER_URL));
  const phase = createStore<BootPhase>("idle");
  /** Why `new_core` failed, once the phase is "boot-failed". */
  const bootError = createStore<unknown>(null);

  const commands = createCommands(native, env);
  const { call, serverCall, lookupCall, ensureServerUrl, listenLogged, report, debugOn, journal } = commands;
  const devices = createDeviceList({ env, stores, debugOn, journal });
  const tracker = createTransferTracker({ env, stores, sources: devices.sources });
  const refresh = createRefreshes({ env, stores, guest, commands, devices, tracker });
  const retrier = createRetrier({ env, stores, call, setConnected: refresh.setConnected, refresh });
  const events = storeEvents({ env, stores, devices, tracker, refresh, retrier });
  const foreground = createForeground({ native, env, stores, call, report, refresh });
  const feed = createFeedHub({ env, call, listenLogged, report });
  const startup = createStartup({ native, env, stores, guest, commands, refresh, retrier, events, foreground, phase, bootError });

  // ---- actions -----------------------------------------------------------------------
  const nearby = nearbyActions({
    stores,
    env,
    call,
    serverCall,
    ensureServerUrl,
    openDialog: (o) => native.openDialog(o),
    addTransfer: tracker.addTransfer,
    failTransfer: tracker.failTransfer,
    forgetTransfer: tracker.forgetTransfer,
    errorText: errorTextOf,
    refresh: { roster: refresh.roster, serverRoster: refresh.serverRoster, unified: refresh.unified, account: refresh.account, history: refresh.history, mailbox: refresh.mailbox },
  });
  const setDownloadDir = async (path: string) => {
    await call("set_download_dir", { path });
    env.storage.setItem("pn.downloadDir", path);
    void refresh.settings();
  };
  const actions: Actions = {
    ...pageActions({
      stores,
      env,
      call,
      plain: commands.plain,
      openDialog: (o) => native.openDialog(o),
      subscribeEvents: feed.subscribeEvents,
      dismissTransfer: tracker.dismissTransfer,
      setDownloadDir,
      readJournalLevel: startup.readJournalLevel,
      accountChecked: startup.accountChecked,
      startNearby: startup.startNearby,
      refresh,
    }),
    ...accountActions({
      stores,
      env,
      call,
      serverCall,
      lookupCall,
      ensureServerUrl,
      listen: (event, h) => listenLogged(event, (p) => h(obj(p))),
      errorText: errorTextOf,
      adopt: startup.adopt,
      kickRetrier: () => void retrier.kick(),
      deviceIdOf: (k) => deviceIdIn(stores.devices.get(), k),
      refresh: { account: refresh.account, roster: refresh.roster },
    }),
    ...friendsActions({
      stores,
      env,
      call,
      serverCall,
      ensureServerUrl,
      openDialog: (o) => native.openDialog(o),
      offerAccepting: tracker.offerAccepting,
      rememberFriendName: refresh.rememberFriendName,
      refresh: {
        friends: refresh.friends,
        listFriends: refresh.listFriendsShared,
        friendRequests: refresh.friendRequests,
        groups: refresh.groups,
        serverGroups: refresh.serverGroups,
        mailbox: refresh.mailbox,
        roster: refresh.roster,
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
      refresh: { settings: refresh.settings, history: refresh.history, firewall: refresh.firewall, account: refresh.account },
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

  const backend: Backend = { ...stores, actions: instrument(actions) };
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
    start: startup.start,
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
    addTransfer: tracker.addTransfer,
    retrier,
    foregroundEdge: foreground.foregroundEdge,
    refresh: {
      account: refresh.account,
      roster: refresh.roster,
      unified: refresh.unified,
      friends: refresh.friends,
      serverRoster: refresh.serverRoster,
      settings: refresh.settings,
      firewall: refresh.firewall,
      history: refresh.history,
      clipboardHistory: refresh.clipboardHistory,
      groups: refresh.groups,
      serverGroups: refresh.serverGroups,
      friendRequests: refresh.friendRequests,
      mailbox: refresh.mailbox,
    },
  };
}

export type Bootstrap = ReturnType<typeof createBootstrap>;
