// A fake shell and virtual time for driving the bootstrap in tests.
import type { NativePort, PageEnv } from "../../src/backend/env";

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeNative implements NativePort {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  emitted: { event: string; payload: unknown }[] = [];
  handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  dialogAnswer = true;

  constructor(public windowLabel = "main") {}

  on(cmd: string, h: Handler | unknown): this {
    this.handlers.set(cmd, typeof h === "function" ? (h as Handler) : () => h);
    return this;
  }

  present() {
    return true;
  }
  label() {
    return this.windowLabel;
  }
  async invoke(cmd: string, args: Record<string, unknown>) {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  }
  async emit(event: string, payload: unknown) {
    this.emitted.push({ event, payload });
  }
  listen(event: string, h: (p: unknown) => void) {
    let s = this.listeners.get(event);
    if (!s) this.listeners.set(event, (s = new Set()));
    s.add(h);
    return () => s!.delete(h);
  }
  fire(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }
  listening(event: string) {
    return (this.listeners.get(event)?.size ?? 0) > 0;
  }
  async messageDialog() {
    return this.dialogAnswer;
  }
  dialogsOpened: Record<string, unknown>[] = [];
  dialogPaths: string[] | null = null;
  async openDialog(opts: Record<string, unknown>) {
    this.dialogsOpened.push(opts);
    return this.dialogPaths;
  }
  names() {
    return this.calls.map((c) => c.cmd);
  }
  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

interface Timer {
  id: number;
  at: number;
  fn: () => void;
  every: number | null;
}

export class FakeEnv implements PageEnv {
  t = 1_700_000_000_000;
  private timers: Timer[] = [];
  private seq = 0;
  store = new Map<string, string>();
  logs: string[] = [];
  private vis = new Set<(v: boolean) => void>();
  private online = new Set<() => void>();

  now() {
    return this.t;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.timers.push({ id, at: this.t + ms, fn, every: null });
    return id;
  }
  clearTimeout(h: unknown) {
    this.timers = this.timers.filter((t) => t.id !== h);
  }
  setInterval(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.timers.push({ id, at: this.t + ms, fn, every: ms });
    return id;
  }
  clearInterval(h: unknown) {
    this.clearTimeout(h);
  }
  storage = {
    getItem: (k: string) => this.store.get(k) ?? null,
    setItem: (k: string, v: string) => void this.store.set(k, v),
    removeItem: (k: string) => void this.store.delete(k),
  };
  console = {
    log: (...a: unknown[]) => void this.logs.push(a.map(String).join(" ")),
    warn: (...a: unknown[]) => void this.logs.push(a.map(String).join(" ")),
    error: (...a: unknown[]) => void this.logs.push(a.map(String).join(" ")),
  };
  onVisibility(h: (v: boolean) => void) {
    this.vis.add(h);
    return () => this.vis.delete(h);
  }
  onOnline(h: () => void) {
    this.online.add(h);
    return () => this.online.delete(h);
  }
  setVisible(v: boolean) {
    for (const h of this.vis) h(v);
  }

  /** Moves virtual time on, running due timers in order. */
  async advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      await settle();
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.t = Math.max(this.t, due.at);
      if (due.every !== null) due.at += due.every;
      else this.timers = this.timers.filter((t) => t !== due);
      due.fn();
    }
    this.t = end;
    await settle();
  }

  /** Jumps the clock without running timers (the machine slept). */
  sleep(ms: number) {
    this.t += ms;
    for (const t of this.timers) if (t.every !== null && t.at < this.t) t.at = this.t;
  }
}

export async function settle() {
  for (let i = 0; i < 20; i++) await new Promise<void>((r) => setImmediate(r));
}

/** A native side with an account and every start-up command answering. */
export function nativeWith(opts: { account: boolean; selfId?: string }): FakeNative {
  const n = new FakeNative();
  const selfId = opts.selfId ?? "a".repeat(64);
  const ok = null;
  n.on("new_core", ok)
    .on("error_journal_path", "/data/error-journal.jsonl")
    .on("journal_level", "warn")
    .on("error_journal_append", ok)
    .on("cancel_transfer_offer", () => {
      throw { code: "InvalidArgument", message: "invalid argument: unknown offer", errorCode: "E-1001" };
    })
    .on("grant_settings_supported", false)
    .on("has_account", opts.account)
    .on("get_account_id", "b".repeat(64))
    .on("get_device_id", selfId)
    .on("get_self_cert", { name: "Desk", deviceId: selfId })
    .on("server_link_status", { registered: true, account_id: "b".repeat(64), handles: [], username: "sam", revoked: false, server_live: true, last_friend_reconcile_secs: 5 })
    .on("list_devices", [])
    .on("list_unified_devices", [])
    .on("friends_snapshot", [])
    .on("list_transfer_history", [])
    .on("clipboard_history", [])
    .on("list_groups", [])
    .on("refresh_groups", [])
    .on("list_friend_requests", [])
    .on("share_list", [])
    .on("list_mailbox_batches", [])
    .on("get_server_roster", [])
    .on("firewall_status", { kind: "none", state: "ok", ports: [] })
    .on("set_server_url", ok)
    .on("get_os_device_name", "Desk")
    .on("start_receiver", ok)
    .on("start_discovery", ok)
    .on("set_ble_visible", ok)
    .on("start_ble_control", ok)
    .on("register_with_server", ok)
    .on("start_presence_heartbeat", ok)
    .on("set_app_foreground", ok)
    .on("list_friends", [])
    .on("register_peer_phase_listener", ok);
  for (const r of ["register_nearby_listeners", "register_unified_listeners", "register_enrollment_listener", "register_friend_listener", "register_transfer_offer_listener", "register_clipboard_listener"]) n.on(r, ok);
  const settings: Record<string, unknown> = {
    get_download_dir: "/home/u/Downloads",
    keystore_backend: "PassphraseWrappedFile",
    is_nearby_visible: false,
    clipboard_is_enabled: false,
    clipboard_files_auto_sync: false,
    get_run_in_background: true,
    auto_delete_days: null,
    auto_lock_minutes: null,
    app_pin_set: false,
    read_receipts: false,
    presence_online: true,
    ble_plane_state: { started: false, advertising: null, scanning: null },
  };
  for (const [k, v] of Object.entries(settings)) n.on(k, () => v);
  return n;
}
