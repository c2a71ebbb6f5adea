// The page's routes: tab paths, stack paths and which need an account.

export const TAB_PATHS = ["/(tabs)", "/(tabs)/activity", "/(tabs)/groups", "/(tabs)/clipboard", "/(tabs)/settings"] as const;
export type TabPath = (typeof TAB_PATHS)[number];
export const HOME_TAB: TabPath = "/(tabs)";

export const TAB_LABELS: Readonly<Record<TabPath, string>> = {
  "/(tabs)": "Home",
  "/(tabs)/activity": "Activity",
  "/(tabs)/groups": "Groups",
  "/(tabs)/clipboard": "Clipboard",
  "/(tabs)/settings": "Settings",
};

export const STACK_PATHS: readonly string[] = [
  "/activity/detail", "/clipboard/detail", "/clipboard/ios", "/groups/detail", "/groups/edit", "/transfer/receive",
  "/transfer/compose", "/transfer/recipient", "/transfer/files", "/transfer/text", "/transfer/link", "/transfer/clipboard",
  "/transfer/progress", "/transfer/share", "/transfer/quick-share", "/transfer/share-accept", "/devices/detail",
  "/devices/nearby", "/devices/pair", "/profile", "/auth/welcome", "/auth/signin", "/auth/verify", "/auth/permissions",
  "/auth/recover", "/auth/existing", "/friends/add", "/friends/detail", "/friends/scan", "/settings/about",
  "/settings/app-pin", "/settings/auto-delete", "/settings/auto-lock", "/settings/delete-account", "/settings/devices",
  "/settings/diagnostics", "/settings/feedback", "/settings/friends", "/settings/permissions", "/settings/recovery-phrase",
  "/settings/security", "/settings/storage", "/settings/usage", "/legal/oss", "/legal/privacy", "/legal/terms",
];

export function isTabPath(path: string): path is TabPath {
  return (TAB_PATHS as readonly string[]).includes(path);
}

const ACCOUNT_ONLY: readonly [readonly string[], string][] = [
  [["/(tabs)/groups", "/groups/detail", "/groups/edit"], "An account lets you make a group and send to everyone in it at once."],
  [["/(tabs)/clipboard", "/clipboard/detail", "/clipboard/ios"], "An account shares one clipboard across the devices you sign in on."],
  [["/settings/friends", "/friends/add", "/friends/detail", "/friends/scan"], "An account lets you add friends and send to them by name."],
  [["/settings/devices", "/devices/detail"], "An account is what links your devices together."],
  [["/settings/recovery-phrase"], "An account comes with a recovery phrase that gets you back in on a new device."],
  [["/settings/delete-account"], "There is no account on this device to delete."],
  [["/settings/usage"], "An account is what the monthly usage allowance is counted against."],
  [["/transfer/share"], "An account lets you put files behind a link anyone can open."],
];

/** What the device screen guard needs to know of the screen's device. */
export interface GuardContext {
  rows: readonly { key: string; kind: string; isSelf: boolean }[];
}

/** The line shown to guests on a route that needs an account, or null. A
 * nearby device's screen and this device's own need none. */
export function accountOnlyLine(path: string, params: Record<string, unknown> = {}, ctx?: GuardContext): string | null {
  if (path === "/devices/detail" && ctx) {
    const key = typeof params.key === "string" ? params.key : null;
    const row = key === null ? ctx.rows.find((r) => r.isSelf) : ctx.rows.find((r) => r.key === key);
    if (key === null || (row && (row.kind === "nearby" || row.isSelf))) return null;
  }
  for (const [paths, line] of ACCOUNT_ONLY) if (paths.includes(path)) return line;
  return null;
}

/** Paths a user without an account or guest mode may stay on. */
export function isOnboardingPath(path: string): boolean {
  return path.startsWith("/auth/") || path.startsWith("/legal/") || path === "/devices/pair";
}

/** Tabs shown to a user; guests see neither Groups nor Clipboard. */
export function visibleTabs(guest: boolean): TabPath[] {
  return guest ? TAB_PATHS.filter((t) => t !== "/(tabs)/groups" && t !== "/(tabs)/clipboard") : [...TAB_PATHS];
}

/** Whether, in the wide layout, the top screen stands alone in a centred pane. */
export function showsCentredPane(path: string, hasAccount: boolean, mode: string): boolean {
  if (!hasAccount && mode !== "guest") return isOnboardingPath(path);
  return path.startsWith("/auth/");
}
