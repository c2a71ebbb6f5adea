// The merged device list: every device the user can send to, from the
// unified rows, the own-device roster, the friends and the server's roster.

export interface UnifiedRow {
  key: string;
  device_id?: string | null;
  display_name?: string | null;
  device_type?: string | null;
  on_lan?: boolean;
  on_ble?: boolean;
  on_server?: boolean;
  link_state?: string | null;
  failed_reason?: string | null;
  tier?: string | null;
  paired?: boolean;
  friend_account_id?: string | null;
  lan_proven_at_ms?: number | null;
}

export interface RosterDevice {
  deviceKey: string;
  deviceId: string;
  name: string;
  isSelf?: boolean;
  last_active_at?: number;
  deviceTypeHint?: string | null;
  deviceType?: string | null;
  os?: string | null;
  enrolledAt?: number;
  avatar?: string | null;
}

export interface Friend {
  account_id: string;
  handle?: string | null;
  online?: boolean;
  auto_accept?: boolean;
  /** What this page knows them by while they have no handle: the address or name typed to add them. */
  name?: string | null;
}

/** A friend's name: the handle, else the name this page knows them by, else the short account id. */
export function friendName(f: Pick<Friend, "account_id" | "handle" | "name">): string {
  return (f.handle ?? "").trim() || (f.name ?? "").trim() || `${f.account_id.slice(0, 8)}…`;
}

export interface ServerRosterEntry {
  deviceId: string;
  revoked?: boolean;
}

export type Os = "android" | "apple" | "windows" | "linux" | "unknown";
export type Form = "phone" | "tablet" | "laptop" | "desktop" | "generic";

export interface DeviceRow {
  key: string;
  kind: "own" | "friend" | "nearby" | "friend-device";
  account?: string;
  handle?: string;
  deviceId: string;
  name: string;
  mine: boolean;
  isSelf: boolean;
  online: boolean;
  status: string;
  os: Os;
  form: Form;
  lastActiveAt: number;
  pairedAt?: number;
  paired?: boolean;
  linkFailed: boolean;
  avatar?: string;
  deviceTypeHint?: string;
}

export interface DeviceSources {
  unified: readonly UnifiedRow[];
  roster: readonly RosterDevice[];
  friends: readonly Friend[];
  selfDeviceId: string;
  /** Absent until the server's roster was read once. */
  serverRoster: readonly ServerRosterEntry[] | null;
  /** The system this device runs on, when known; its own row shows it. */
  selfOs?: string | null;
}

export function guessOs(name: string, type: string, explicit?: string | null): Os {
  switch ((explicit ?? "").toLowerCase()) {
    case "android":
      return "android";
    case "ios":
    case "macos":
      return "apple";
    case "windows":
      return "windows";
    case "linux":
      return "linux";
  }
  if (/iphone|ipad|mac|apple/i.test(name)) return "apple";
  if (/windows/i.test(name) || /\bpc\b/i.test(name)) return "windows";
  if (/linux|ubuntu|fedora|debian/i.test(name)) return "linux";
  // A device type says nothing about the system on it.
  return "unknown";
}

export function guessForm(name: string, type: string): Form {
  if (/ipad|\btab\b|tablet/i.test(name) || /tablet/i.test(type)) return "tablet";
  if (/book|laptop/i.test(name)) return "laptop";
  if (/desktop/i.test(type)) return "desktop";
  if (/mobile|phone/i.test(type)) return "phone";
  return "generic";
}

/** Seconds since the epoch; values that look like milliseconds are scaled down. */
function toSeconds(t: number): number {
  return t > 1e12 ? t / 1000 : t;
}

export function relativeTime(at: number | null | undefined, nowMs: number): string {
  if (!at) return "never";
  const secs = Math.max(0, nowMs / 1000 - toSeconds(at));
  if (secs < 60) return "just now";
  if (secs < 3600) return `${Math.round(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.round(secs / 3600)}h ago`;
  const days = Math.round(secs / 86400);
  return days === 1 ? "yesterday" : `${days}d ago`;
}

function unifiedName(u: UnifiedRow): string {
  const name = (u.display_name ?? "").trim();
  if (name !== "") return name;
  if (u.key.startsWith("ble:")) return `Nearby device · ${u.key.slice(4).slice(-4)}`;
  const id = u.device_id ?? "";
  return id !== "" ? id.slice(0, 8) : u.key;
}

function unifiedOnline(u: UnifiedRow): boolean {
  return !!(u.on_lan || u.on_ble || u.on_server);
}

function unifiedStatus(u: UnifiedRow, nowMs: number): string {
  if (u.on_lan) return "Online · LAN";
  if (u.on_ble) return "Online · Bluetooth";
  if (u.on_server) return "Online · Internet";
  if (u.link_state === "failed") return u.failed_reason || "Connection failed";
  // When the device last proved itself on the LAN, when it ever did.
  if (u.lan_proven_at_ms) return `Offline · on the LAN ${relativeTime(u.lan_proven_at_ms, nowMs)}`;
  return "Offline";
}

const foldKey = (name: string) => name.trim().toLowerCase();

export function mergeDevices(src: DeviceSources, nowMs: number): DeviceRow[] {
  const revoked = new Map<string, boolean>();
  for (const r of src.serverRoster ?? []) revoked.set(r.deviceId, !!r.revoked);
  const ownPasses = (deviceId: string) =>
    src.serverRoster === null || deviceId === src.selfDeviceId || revoked.get(deviceId) === false;
  const friendHandle = new Map<string, string>();
  for (const f of src.friends) if (f.handle) friendHandle.set(f.account_id, f.handle);
  const friendById = new Map(src.friends.map((f) => [f.account_id, f] as const));
  const rosterById = new Map<string, RosterDevice>();
  for (const d of src.roster) rosterById.set(d.deviceId, d);

  const rows: DeviceRow[] = [];
  for (const u of src.unified) {
    const tier = u.tier ?? "stranger";
    const deviceId = u.device_id ?? "";
    const online = unifiedOnline(u);
    if (tier === "own" ? !ownPasses(deviceId) : tier !== "friend" && !(u.paired || online)) continue;
    const roster = deviceId ? rosterById.get(deviceId) : undefined;
    // An own device goes by the account's name for it (a rename made there
    // reaches this roster), not by the certificate it was last seen with.
    const account = u.friend_account_id ?? undefined;
    // A friend's device with no name of its own goes by its friend's.
    const friendOf = account && !(u.display_name ?? "").trim() ? friendById.get(account) : undefined;
    const name = tier === "own" && roster?.name ? roster.name : friendOf ? friendName(friendOf) : unifiedName(u);
    const type = u.device_type ?? "";
    const row: DeviceRow = {
      key: u.key,
      kind: tier === "own" ? "own" : tier === "friend" ? "friend" : "nearby",
      deviceId,
      name,
      mine: tier === "own",
      isSelf: deviceId !== "" && deviceId === src.selfDeviceId,
      online,
      // This device is not reached over any path; it is here.
      status: deviceId !== "" && deviceId === src.selfDeviceId ? "Online · This device" : unifiedStatus(u, nowMs),
      os: guessOs(name, type, roster?.os ?? (deviceId !== "" && deviceId === src.selfDeviceId ? src.selfOs : null)),
      form: guessForm(name, type),
      lastActiveAt: roster?.last_active_at ?? 0,
      linkFailed: u.link_state === "failed",
    };
    if (account) row.account = account;
    const handle = account ? friendHandle.get(account) : undefined;
    if (handle) row.handle = `@${handle}`;
    if (tier !== "own" && tier !== "friend") row.paired = !!u.paired;
    if (roster?.enrolledAt) row.pairedAt = roster.enrolledAt;
    rows.push(row);
  }

  const keptIds = new Set(rows.map((r) => r.deviceId).filter((id) => id !== ""));
  for (const d of src.roster) {
    if (keptIds.has(d.deviceId) || !ownPasses(d.deviceId)) continue;
    const isSelf = d.deviceId === src.selfDeviceId;
    const type = d.deviceTypeHint || d.deviceType || "";
    const row: DeviceRow = {
      key: d.deviceKey,
      kind: "own",
      deviceId: d.deviceId,
      name: d.name,
      mine: true,
      isSelf,
      online: isSelf,
      status: isSelf ? "Online · This device" : `Last seen ${relativeTime(d.last_active_at, nowMs)}`,
      os: guessOs(d.name, type, d.os ?? (isSelf ? src.selfOs : null)),
      form: guessForm(d.name, type),
      lastActiveAt: d.last_active_at ?? 0,
      linkFailed: false,
    };
    if (d.enrolledAt !== undefined) row.pairedAt = d.enrolledAt;
    if (d.avatar) row.avatar = d.avatar;
    if (d.deviceTypeHint) row.deviceTypeHint = d.deviceTypeHint;
    rows.push(row);
  }

  const keptAccounts = new Set(rows.map((r) => r.account).filter((a): a is string => !!a));
  for (const f of src.friends) {
    if (keptAccounts.has(f.account_id)) continue;
    const name = friendName(f);
    const row: DeviceRow = {
      key: f.account_id,
      kind: "friend",
      account: f.account_id,
      deviceId: "",
      name,
      mine: false,
      isSelf: false,
      online: !!f.online,
      status: f.online ? "Online" : "Offline",
      os: guessOs(name, ""),
      form: "generic",
      lastActiveAt: 0,
      linkFailed: false,
    };
    if (f.handle) row.handle = `@${f.handle}`;
    rows.push(row);
  }

  return collapseFriends(collapseOwn(rows));
}

function collapseOwn(rows: DeviceRow[]): DeviceRow[] {
  const shown = new Set<string>();
  for (const r of rows) if (r.kind === "own" && (r.online || r.isSelf)) shown.add(`${foldKey(r.name)}|${r.form}`);
  const best = new Map<string, DeviceRow>();
  const recency = (r: DeviceRow) => Math.max(toSeconds(r.lastActiveAt), toSeconds(r.pairedAt ?? 0));
  for (const r of rows) {
    if (r.kind !== "own" || r.online || r.isSelf) continue;
    const k = `${foldKey(r.name)}|${r.form}`;
    const cur = best.get(k);
    if (!cur || recency(r) > recency(cur)) best.set(k, r);
  }
  return rows.filter((r) => {
    if (r.kind !== "own" || r.online || r.isSelf) return true;
    const k = `${foldKey(r.name)}|${r.form}`;
    return !shown.has(k) && best.get(k) === r;
  });
}

function collapseFriends(rows: DeviceRow[]): DeviceRow[] {
  const groups = new Map<string, DeviceRow[]>();
  for (const r of rows) {
    if (r.kind !== "friend") continue;
    const k = foldKey(r.name);
    const g = groups.get(k);
    if (g) g.push(r);
    else groups.set(k, [r]);
  }
  const replace = new Map<DeviceRow, DeviceRow | null>();
  for (const g of groups.values()) {
    if (g.length < 2) continue;
    const accounts = new Set(g.map((r) => r.account).filter((a) => !!a));
    if (accounts.size > 1) continue;
    const keep = g.find((r) => !!r.account) ?? g.find((r) => r.online) ?? g[0];
    const online = g.some((r) => r.online);
    const folded = { ...keep, online, status: `${online ? "Online" : "Offline"} · ${g.length} devices` };
    for (const r of g) replace.set(r, null);
    replace.set(g[0], folded);
  }
  const out: DeviceRow[] = [];
  for (const r of rows) {
    const rep = replace.get(r);
    if (rep === undefined) out.push(r);
    else if (rep !== null) out.push(rep);
  }
  return out;
}
