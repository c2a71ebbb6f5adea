// The page's start: the core opened, its listeners registered, the store
// events listened to, the first reads, then the account's steps (name, the
// receiver and discovery, BLE control, the server) and the link poll.
import type { Commands } from "./commands";
import type { NativePort, PageEnv } from "./env";
import { isMissingCommand } from "./logging";
import type { Refreshes } from "./refreshes";
import type { Retrier } from "./retrier";
import type { SettingsState, Stores } from "./state";
import type { Store } from "./store";
import { PLAIN_EVENTS } from "./store-events";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

export const REGISTRATIONS = [
  "register_nearby_listeners",
  "register_unified_listeners",
  "register_enrollment_listener",
  "register_friend_listener",
  "register_transfer_offer_listener",
  "register_clipboard_listener",
] as const;

export const LINK_POLL_MS = 5000;
/** At most this often the heartbeat's reach of the server re-reads requests and friends. */
export const HEARTBEAT_ASK_MS = 15000;
export const RUNNING_REPORT_EVENT = "ui://running-transfers";

export type BootPhase = "idle" | "booting" | "running" | "boot-failed";

export function createStartup(ctx: {
  native: NativePort;
  env: PageEnv;
  stores: Stores;
  guest(): boolean;
  commands: Commands;
  refresh: Refreshes;
  retrier: Retrier;
  events: [string, (p: Obj) => void][];
  foreground: { installForegroundEdge(): void };
  phase: Store<BootPhase>;
  /** Why `new_core` failed, once the phase is "boot-failed". */
  bootError: Store<unknown>;
}) {
  const { native, env, stores, guest, refresh, retrier, events, foreground, phase, bootError } = ctx;
  const { call, plain, report, listenLogged, ensureServerUrl, enableJournalSink, setLogLevel } = ctx.commands;
  const label = native.label();
  const payloadOf = (p: unknown) => obj(p);

  let lastRunning: number | null = null;
  function reportRunning(): void {
    const running = stores.transfers.get().active.filter((t) => t.state === "running").length;
    if (running === lastRunning) return;
    lastRunning = running;
    native.emit(RUNNING_REPORT_EVENT, { label, running }).catch((e) => report("report running transfers", e));
  }

  function probes(): void {
    call("error_journal_path").then(
      () => {
        stores.settings.update((s) => ({ ...s, caps: { ...s.caps, journal: true } }));
        enableJournalSink();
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
        if (typeof v === "string") setLogLevel(v);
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
    if (refresh.friendsDue()) void refresh.convergeFriends();
    else void refresh.friendRequests();
  }

  async function pollLink(): Promise<void> {
    if (!stores.account.get().hasAccount) return;
    try {
      const l = obj(await call("server_link_status"));
      const live = l.revoked !== true && l.server_live === true;
      refresh.setConnected(live);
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
    for (const [event, h] of events) {
      try {
        const wrap = (p: unknown) => h(payloadOf(p));
        if (PLAIN_EVENTS.has(event)) native.listen(event, wrap);
        else listenLogged(event, wrap);
      } catch (e) {
        report(`subscribe ${event}`, e);
      }
      if (event === "onGroupsChanged") foreground.installForegroundEdge();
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
      refresh.account(),
      refresh.roster(),
      refresh.unified(),
      refresh.friends(),
      refresh.settings(),
      refresh.history(),
      refresh.clipboardHistory(),
      refresh.groups(),
    ]);
    void refresh.friendRequests();
    void refresh.mailbox();
    void refresh.serverGroups();
    void refresh.serverRoster();
    void refresh.firewall();
    env.setInterval(() => void pollLink(), LINK_POLL_MS);
    phase.set("running");
  }

  return {
    start,
    adopt,
    startNearby,
    readJournalLevel,
    /** Whether the start has asked the core for an account yet. */
    accountChecked: () => accountChecked,
  };
}
