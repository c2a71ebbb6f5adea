// The Settings tab and its screens: the local settings of this device, its
// storage, permissions and firewall, diagnostics and the About screen. A
// guest sees only what a guest can do: the account-only rows are left out.
import { useEffect, useState } from "preact/hooks";
import { formatSize } from "../backend/transfers";
import { exportText, journalEntries, pinProblem, PIN_MAX, PIN_MIN, type JournalEntry } from "../backend/settings-actions";
import { setAccountDeletedHere } from "../errors/notice";
import { pinErrorText, pinSavedHere } from "../ui/lock-logic";
import { textWithCode } from "../errors/classify";
import { usePage, useStore } from "../ui/hooks";
import { registerFirewallBanner, registerScreen, screenBuilt } from "../ui/registry";
import { Button, confirmThen, ErrorNote, showToast, useBusy } from "../ui/helpers";
import { Avatar, Head, Section } from "./common";
import { signOutEverywhere, signOutHere } from "./signout";

export const PAGE_VERSION = "0.1.0";

export const AUTO_DELETE_CHOICES: readonly [string, number][] = [
  ["Never", 0], ["After 7 days", 7], ["After 30 days", 30], ["After 90 days", 90], ["After 180 days", 180], ["After 1 year", 365],
];
export const AUTO_LOCK_CHOICES: readonly [string, number][] = [
  ["When I leave the app", 0], ["After 1 minute", 1], ["After 5 minutes", 5], ["After 15 minutes", 15], ["After 1 hour", 60],
  ["After 24 hours", 1440],
];

/** The auto-lock readout of the security screen. */
export function autoLockReadout(minutes: number): string {
  if (minutes <= 0) return "On leaving";
  if (minutes === 1) return "1 min";
  if (minutes < 60) return `${minutes} min`;
  if (minutes === 60) return "1 hour";
  return `${Math.round(minutes / 60)} hours`;
}

function Row({ action, name, sub, onPress }: { action: string; name: string; sub?: string; onPress: () => void }) {
  return (
    <button class="list-row" data-action={action} onClick={onPress}>
      <span class="grow">
        <span class="name">{name}</span>
        {sub ? <span class="sub">{sub}</span> : null}
      </span>
    </button>
  );
}

function Settings() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const settings = useStore(boot.stores.settings);
  const rows = useStore(boot.stores.devices);
  const self = rows.find((r) => r.isSelf);
  const name = account.displayName || self?.name || "This device";
  const line = !account.hasAccount ? "Guest" : account.email ?? account.handle ?? "No email claimed";
  const go = (p: string) => router.push(p);
  return (
    <div class="screen" data-screen="settings">
      <Head title="Settings" />
      <button class="list-row" data-action="profile" onClick={() => go("/profile")}>
        <Avatar row={{ avatar: account.avatar ?? undefined, form: "generic", os: "linux", name, kind: "friend" }} />
        <span class="grow">
          <span class="name">{name}</span>
          <span class="sub">{line}</span>
        </span>
      </button>
      <Section title="ACCOUNT">
        {!account.hasAccount ? (
          <>
            <Row action="create-account" name="Create an account" onPress={() => go("/auth/signin")} />
            <Row action="existing" name="I already have an account" onPress={() => go("/auth/existing")} />
          </>
        ) : (
          <>
            <Row action="devices" name="Devices" onPress={() => go("/settings/devices")} />
            {screenBuilt("/settings/friends") ? <Row action="friends" name="Friends" onPress={() => go("/settings/friends")} /> : null}
            {settings.caps.accountUsage && screenBuilt("/settings/usage") ? (
              <Row action="usage" name="Usage" onPress={() => go("/settings/usage")} />
            ) : null}
          </>
        )}
      </Section>
      <Section title="PRIVACY">
        <Row action="security" name="Security & privacy" onPress={() => go("/settings/security")} />
        <Row action="permissions" name="Permissions" onPress={() => go("/settings/permissions")} />
      </Section>
      <Section title="STORAGE">
        <Row action="storage" name="Local storage" onPress={() => go("/settings/storage")} />
      </Section>
      <Section title="SUPPORT">
        <Row action="about" name="About" onPress={() => go("/settings/about")} />
        <Row action="feedback" name="Report a problem" onPress={() => go("/settings/feedback")} />
        {screenBuilt("/legal/privacy") ? <Row action="legal" name="Legal" onPress={() => go("/legal/privacy")} /> : null}
      </Section>
      <div class="brand-big">Pellun</div>
      <div class="caption">VERSION {PAGE_VERSION}</div>
      {account.hasAccount ? (
        <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
          Sign out of this device
        </button>
      ) : null}
    </div>
  );
}

/** A switch applied at once through updateSettings, its failure shown under it. */
function SettingSwitch({ k, title, note, checked, apply }: { k: string; title: string; note?: string; checked: boolean; apply: (on: boolean) => Promise<unknown> }) {
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <label class="card switch-row" data-switch={k}>
        <span class="grow">
          <span class="title">{title}</span>
          {note ? <span class="sub">{note}</span> : null}
        </span>
        <input
          type="checkbox"
          role="switch"
          checked={checked}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            setError(null);
            apply(on).catch((err: unknown) => {
              console.error(`[Pellun] ${title} failed:`, err);
              setError(textWithCode(err));
            });
          }}
        />
      </label>
      {error ? <ErrorNote text={error} /> : null}
    </>
  );
}

function blePlaneText(s: { blePermissionDenied: boolean; blePlane: { started: boolean; advertising: boolean | null; scanning: boolean | null } }): string {
  if (s.blePermissionDenied) return "PERMISSION DENIED";
  const p = s.blePlane;
  if (!p.started) return "OFF";
  if (p.advertising === false && p.scanning === false) return "NOT ADVERTISING OR SCANNING";
  if (p.advertising === false) return "NOT ADVERTISING";
  if (p.scanning === false) return "NOT SCANNING";
  return "RUNNING";
}

function Security() {
  const { boot, router } = usePage();
  const settings = useStore(boot.stores.settings);
  const account = useStore(boot.stores.account);
  const a = boot.backend.actions;
  const pinOn = settings.appPinSet === true;
  const [pinError, setPinError] = useState<string | null>(null);
  const update = (patch: Record<string, unknown>) => a.updateSettings(patch);
  const autoSyncNote = settings.caps.backgroundClipboardCapture
    ? "Off: copied files are never shared. On: they are shared whenever Pellun is open. Text is never affected."
    : "Off: a copied file syncs only right after you have used Pellun. Text is never affected.";
  return (
    <div class="screen" data-screen="security">
      <Head title="Security & privacy" caption="ZERO-KNOWLEDGE BY DEFAULT" />
      <Section title="ACCESS">
        <label class="card switch-row" data-switch="pin">
          <span class="grow">
            <span class="title">Require PIN on launch</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            checked={pinOn}
            onChange={(e) => {
              const on = (e.target as HTMLInputElement).checked;
              (e.target as HTMLInputElement).checked = pinOn;
              setPinError(null);
              if (on) {
                router.push("/settings/app-pin");
                return;
              }
              void confirmThen(
                "Turn off the app PIN?",
                "Anyone who picks up this device can open Pellun, see your transfer history and send files as you.",
                "Turn off",
                () => a.clearAppPin().catch((err: unknown) => setPinError(textWithCode(err))),
              );
            }}
          />
        </label>
        {pinError ? <ErrorNote text={pinError} /> : null}
        {pinOn ? <Row action="change-pin" name="Change PIN" onPress={() => router.push("/settings/app-pin")} /> : null}
        <div class="card" data-row="biometric">
          <span class="title">Biometric unlock</span>
          <span class="caption">NOT SUPPORTED ON THIS DEVICE</span>
          <p class="note">
            {pinOn
              ? "A shortcut for the same unlock — your PIN still works, and is what protects the app."
              : "Set a PIN first. Biometrics only skip the PIN entry; they never replace it."}
          </p>
        </div>
        <Row action="auto-lock" name="Auto-lock after" sub={autoLockReadout(settings.autoLockMinutes)} onPress={() => router.push("/settings/auto-lock")} />
      </Section>
      <Section title="ENCRYPTION">
        <div class="card">
          <span class="caption">DEVICE KEYS</span> <span>X25519 · 256-bit</span>
        </div>
        <div class="card" data-row="keystore">
          <span class="caption">{settings.keystoreBackend ? `KEYSTORE ${keystoreWords(settings.keystoreBackend)}` : "KEYSTORE UNAVAILABLE"}</span>
        </div>
        {account.hasAccount ? (
          <Row action="recovery-phrase" name="Recovery phrase" sub="Back up this device's keys" onPress={() => router.push("/settings/recovery-phrase")} />
        ) : null}
      </Section>
      <Section title="PRIVACY">
        {account.hasAccount ? (
          <>
            <SettingSwitch
              k="read-receipts"
              title="Read receipts"
              note="Tells the sender when you open something they sent. It only reaches them while you are both connected — otherwise it is simply dropped."
              checked={settings.readReceipts}
              apply={(on) => update({ readReceipts: on })}
            />
            <SettingSwitch
              k="presence"
              title="Show me as online"
              note="Off: friends and your other devices see you as offline, and cannot start a transfer to you until you open the app. Anything you start yourself still works."
              checked={settings.presenceOnline}
              apply={(on) => update({ presenceOnline: on })}
            />
          </>
        ) : null}
        <SettingSwitch k="visible" title="Discoverable on local network" checked={settings.visible} apply={(on) => update({ visible: on })} />
        {account.hasAccount ? (
          <>
            <SettingSwitch k="clipboard" title="Share clipboard with my devices" checked={settings.clipboardSync} apply={(on) => update({ clipboardSync: on })} />
            <SettingSwitch
              k="files-auto-sync"
              title="Always sync copied files"
              note={autoSyncNote}
              checked={settings.clipboardFilesAutoSync}
              apply={async (on) => {
                if (on && !(await confirmThen("Always sync copied files?", ALWAYS_SYNC_RISK, "I accept the risk", () => update({ clipboardFilesAutoSync: true })))) return;
                if (!on) await update({ clipboardFilesAutoSync: false });
              }}
            />
          </>
        ) : null}
        <SettingSwitch
          k="background"
          title="Keep running in the background"
          checked={settings.runInBackground}
          apply={(on) => update({ runInBackground: on })}
        />
        <div class="card" data-row="ble-plane">
          <span class="title">Bluetooth control plane</span>
          <span class="caption">{blePlaneText(settings)}</span>
          <button class="btn ghost" data-action="ble-settings" onClick={() => void a.resolvePermission("bluetooth").catch(() => {})}>
            Open system settings
          </button>
        </div>
      </Section>
      <Section title="DATA">
        <Row
          action="auto-delete"
          name="Auto-delete history"
          sub={AUTO_DELETE_CHOICES.find(([, d]) => d === settings.autoDeleteDays)?.[0] ?? `After ${settings.autoDeleteDays} days`}
          onPress={() => router.push("/settings/auto-delete")}
        />
      </Section>
      {account.hasAccount ? (
        <Section title="DANGER ZONE">
          {settings.caps.signOutEverywhere ? (
            <button class="btn ghost" data-action="sign-out-everywhere" onClick={() => void signOutEverywhere(boot, router)}>
              Sign out everywhere
            </button>
          ) : (
            <>
              <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
                Sign out of this device
              </button>
              <p class="note">Your other devices stay linked. Remove them one at a time from the Devices screen.</p>
            </>
          )}
          {settings.caps.deleteAccount && screenBuilt("/settings/delete-account") ? (
            <button class="btn ghost" data-action="delete-account" onClick={() => router.push("/settings/delete-account")}>
              Delete account
            </button>
          ) : null}
        </Section>
      ) : null}
    </div>
  );
}

const ALWAYS_SYNC_RISK =
  "Files you copy are then shared with your other devices whenever Pellun is open, even if you did not mean to share them.";

function AppPin() {
  const { boot, router } = usePage();
  const settings = useStore(boot.stores.settings);
  const has = settings.appPinSet === true;
  const a = boot.backend.actions;
  const busy = useBusy();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const save = async () => {
    const p = pinProblem(has, current, next, confirm);
    setProblem(p);
    if (p) return;
    if (has) {
      let right = false;
      try {
        right = await a.verifyAppPin(current);
      } catch (e) {
        const t = pinErrorText(e);
        setProblem(t.startsWith("Too many") || t.startsWith("No PIN") ? t : "Could not check that PIN.");
        return;
      }
      if (!right) {
        setCurrent("");
        setProblem("That is not your current PIN.");
        return;
      }
    }
    pinSavedHere.set(Date.now());
    await a.setAppPin(next);
    router.back();
  };
  const field = (k: string, label: string, value: string, set: (v: string) => void) => (
    <label class="field" data-field={k}>
      <span class="caption">{label}</span>
      <input type="password" autoComplete="off" maxLength={PIN_MAX} value={value} onInput={(e) => set((e.target as HTMLInputElement).value)} />
    </label>
  );
  return (
    <div class="screen" data-screen="app-pin">
      <Head title={has ? "Change PIN" : "Set a PIN"} caption="SECURITY · ACCESS" />
      <p class="note">
        {has
          ? "Enter your current PIN, then the new one. It replaces the old one everywhere this device asks for it."
          : "Pellun will ask for this when it starts, and again after it auto-locks."}
      </p>
      {has ? field("current", "CURRENT PIN", current, setCurrent) : null}
      {field("new", "NEW PIN", next, setNext)}
      {field("confirm", "CONFIRM", confirm, setConfirm)}
      <p class="caption">
        {PIN_MIN}-{PIN_MAX} characters
      </p>
      {problem ? <ErrorNote text={problem} /> : null}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <Button busy={busy} k="save-pin" variant="primary" onPress={save}>
        Save PIN
      </Button>
    </div>
  );
}

function Choices({ screen, caption, title, lead, extra, choices, value, apply }: {
  screen: string; caption: string; title: string; lead: string; extra?: string; choices: readonly [string, number][]; value: number;
  apply: (v: number) => Promise<unknown>;
}) {
  const [error, setError] = useState<string | null>(null);
  return (
    <div class="screen" data-screen={screen}>
      <Head title={title} caption={caption} />
      <p class="note">{lead}</p>
      <div class="list" role="radiogroup">
        {choices.map(([label, v]) => (
          <button key={v} class={`list-row ${v === value ? "on" : ""}`} role="radio" aria-checked={v === value} data-choice={v}
            onClick={() => {
              setError(null);
              apply(v).catch((e: unknown) => setError(textWithCode(e)));
            }}>
            <span class="name">{label}</span>
          </button>
        ))}
      </div>
      {error ? <ErrorNote text={error} /> : null}
      {extra ? <p class="note">{extra}</p> : null}
    </div>
  );
}

function AutoDelete() {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  return (
    <Choices screen="auto-delete" caption="SECURITY · DATA" title="Auto-delete history"
      lead="Forget the record of a transfer once it is this old. Received files are never deleted — only the list of what was sent and received."
      choices={AUTO_DELETE_CHOICES} value={settings.autoDeleteDays} apply={(v) => boot.backend.actions.updateSettings({ autoDeleteDays: v })} />
  );
}

function AutoLock() {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  return (
    <Choices screen="auto-lock" caption="SECURITY · ACCESS" title="Auto-lock"
      lead="How long Pellun stays open after you leave it. Your PIN is required to unlock."
      extra="The countdown starts when you leave the app; come back within it and you are not asked again. On the desktop a window nobody has touched for that long also locks. A transfer already running keeps going while the app is locked."
      choices={AUTO_LOCK_CHOICES} value={settings.autoLockMinutes} apply={(v) => boot.backend.actions.updateSettings({ autoLockMinutes: v })} />
  );
}

const files = (n: number) => `${n} file${n === 1 ? "" : "s"}`;

function Storage() {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  const transfers = useStore(boot.stores.transfers);
  const a = boot.backend.actions;
  const busy = useBusy();
  const [usage, setUsage] = useState<{ receivedBytes: number; receivedFiles: number; stagedBytes: number; stagedFiles: number } | null>(null);
  const [freed, setFreed] = useState<string | null>(null);
  const measure = () => a.storageUsage().then(setUsage).catch(() => setUsage(null));
  useEffect(() => void measure(), []);
  const records = transfers.history.length;
  return (
    <div class="screen" data-screen="storage">
      <Head title="Local storage" caption="SETTINGS · DATA" />
      <Section title="RECEIVED FILES">
        <div class="card" data-row="received">
          <span class="sub">{settings.downloadDir || "Not set on this device yet"}</span>
          <span class="sub">{usage ? `${files(usage.receivedFiles)} · ${formatSize(usage.receivedBytes)}` : "Measuring…"}</span>
        </div>
        {settings.caps.chooseDownloadDir ? (
          <Button busy={busy} k="change-folder" variant="ghost" onPress={async () => { await a.chooseDownloadDir(); await measure(); }}>
            Change folder
          </Button>
        ) : null}
      </Section>
      <Section title="TRANSFER CACHE">
        <div class="card" data-row="cache">
          <span class="title">Temporary clipboard and share files</span>
          <span class="sub">{usage ? `${files(usage.stagedFiles)} · ${formatSize(usage.stagedBytes)}` : "Measuring…"}</span>
        </div>
        <Button busy={busy} k="clear-cache" variant="ghost" onPress={async () => {
          const n = Number(await a.clearStagedCache());
          setFreed(n > 0 ? `Freed ${formatSize(n)}` : "Nothing to clear");
          await measure();
        }}>
          Clear cache
        </Button>
        {freed ? <p class="note" data-result="cache">{freed}</p> : null}
      </Section>
      <Section title="TRANSFER HISTORY">
        <div class="card" data-row="history">
          <span class="title">Sent and received records</span>
          <span class="sub">{records === 0 ? "Nothing recorded yet" : `${records} record${records === 1 ? "" : "s"}`}</span>
        </div>
        <button class="btn ghost" data-action="clear-history" disabled={records === 0}
          onClick={() => void busy.run("clear-history", () => confirmThen("Clear transfer history?",
            "Every entry in your activity list goes. The files themselves stay on disk, and the devices you exchanged with keep their own records.",
            "Clear history", () => a.clearTransferHistory()))}>
          Clear transfer history
        </button>
      </Section>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <p class="note">
        Clearing the cache only removes temporary copies this device staged for clipboard sync and sharing. Received files are never deleted from here — use your file manager. Your account, friends and keys are stored separately and are not affected.
      </p>
    </div>
  );
}

// Where the key store's key is kept, in words (the command answers the kind's name).
const KEYSTORE_WORDS: Record<string, string> = {
  IosKeychainSecureEnclave: "SECURE ENCLAVE",
  IosKeychain: "KEYCHAIN",
  AndroidKeystoreStrongBox: "STRONGBOX",
  AndroidKeystoreTee: "HARDWARE KEYSTORE",
  AndroidKeystoreSoftware: "SOFTWARE KEYSTORE",
  DesktopOsKeyring: "LOCKED TO YOUR USER ACCOUNT",
  PassphraseWrappedFile: "PASSPHRASE-PROTECTED FILE",
};

export function keystoreWords(backend: string): string {
  return KEYSTORE_WORDS[backend] ?? backend.replace(/([a-z])([A-Z])/g, "$1 $2").toUpperCase();
}

const PERMISSION_TEXTS: Record<string, [string, string]> = {
  "local-network": ["Local network", "Discover and transfer to devices on the same Wi-Fi."],
  bluetooth: ["Bluetooth", "Reach nearby devices when Wi-Fi is not shared. Control messages only, never your files."],
  notifications: ["Notifications", "The clipboard button and the tap target for files that arrive. Asked for when you turn clipboard sharing on."],
  camera: ["Camera", "Scan QR codes to add devices or friends."],
};
const STATUS_TEXT: Record<string, string> = { granted: "ALLOWED", limited: "LIMITED", denied: "DENIED", unknown: "Managed by your OS — open settings to check." };

function Permissions() {
  const { boot } = usePage();
  const a = boot.backend.actions;
  const [rows, setRows] = useState<{ key: string; status: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void a.permissionRows().then(setRows).catch((e: unknown) => setError(textWithCode(e))), []);
  const order = ["local-network", "bluetooth", "notifications", "camera"];
  const shown = (rows ?? []).filter((r) => PERMISSION_TEXTS[r.key]).sort((x, y) => order.indexOf(x.key) - order.indexOf(y.key));
  return (
    <div class="screen" data-screen="permissions-settings">
      <Head title="Permissions" />
      <p class="note">Pellun asks only for what it needs to move bits between your devices. You can change any of these in the system Settings app.</p>
      {rows !== null && shown.length === 0 ? <p class="note" data-empty>Nothing to manage on this OS — permissions are granted at install/run time.</p> : null}
      {shown.map((r) => (
        <button key={r.key} class="list-row" data-permission={r.key} onClick={() => void a.resolvePermission(r.key).catch((e: unknown) => setError(textWithCode(e)))}>
          <span class="grow">
            <span class="name">{PERMISSION_TEXTS[r.key][0]}</span>
            <span class="sub">{PERMISSION_TEXTS[r.key][1]}</span>
          </span>
          <span class="caption">{STATUS_TEXT[r.status] ?? r.status}</span>
        </button>
      ))}
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

function FirewallBanner() {
  const { boot } = usePage();
  const fw = useStore(boot.stores.settings).firewall;
  const busy = useBusy();
  const [answer, setAnswer] = useState<string | null>(null);
  if (!fw) return null;
  const kind = typeof fw.kind === "string" && fw.kind !== "" && fw.kind !== "none" ? ` (${fw.kind})` : "";
  const ports = Array.isArray(fw.ports) ? fw.ports.join(", ") : String(fw.ports ?? "");
  const line = fw.state === "needs_fix"
    ? `Your firewall${kind} is blocking discovery — ${ports} must be allowed inbound on your local network`
    : `Discovery may be blocked by your firewall${kind} — ${ports} must be allowed inbound on your local network`;
  const a = boot.backend.actions;
  return (
    <div class="banner firewall" role="status" data-banner="firewall">
      <span class="tag">FIREWALL</span>
      <span>{line}</span>
      <Button busy={busy} k="open-ports" onPress={async () => setAnswer(String(await a.firewallOpenPorts()))}>
        {busy.busyKey === "open-ports" ? "Waiting for your password…" : "Allow (asks for your admin password)"}
      </Button>
      <Button busy={busy} k="firewall-settings" variant="ghost" onPress={() => a.openFirewallSettings()}>
        Open firewall settings
      </Button>
      {answer ? <pre class="note" data-result="firewall">{answer}</pre> : null}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

const LEVEL_CHOICES = ["off", "error", "warn", "info", "debug"] as const;
const EXPORT_READ_LIMIT = 100000;
const two = (n: number) => String(n).padStart(2, "0");
const clock = (ms: number) => {
  if (!(ms > 0)) return "--:--:--";
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
};

function Diagnostics() {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  const a = boot.backend.actions;
  const [entries, setEntries] = useState<JournalEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (settings.caps.journal) void a.journalRead(200).then((raw: unknown) => setEntries(journalEntries(raw).slice(0, 200))).catch((e: unknown) => setError(textWithCode(e)));
  }, [settings.caps.journal]);
  if (!settings.caps.journal) {
    return (
      <div class="screen" data-screen="diagnostics">
        <Head title="Diagnostics" caption="SETTINGS · SUPPORT" />
        <p class="note">Diagnostics are not available in this build.</p>
      </div>
    );
  }
  const crashed = entries && entries[0]?.level === "crash" ? entries[0] : null;
  // The export reads the whole journal again, not only the 200 shown.
  const exportAll = async () => {
    const path = String(await a.journalPath().catch(() => ""));
    const all = journalEntries(await a.journalRead(EXPORT_READ_LIMIT));
    await a.copyText(exportText(all, path));
    showToast("Copied to clipboard");
  };
  return (
    <div class="screen" data-screen="diagnostics">
      <Head title="Diagnostics" caption="SETTINGS · SUPPORT" />
      {crashed ? (
        <div class="card" data-row="crashed">
          <span class="title">Previous run crashed</span>
          <span class="sub">{crashed.reason || "No reason was recorded."}</span>
        </div>
      ) : null}
      {settings.caps.journalLevel ? (
        <Section title="RECORDING LEVEL">
          {LEVEL_CHOICES.map((l) => (
            <button key={l} class="list-row" data-level={l} onClick={() => void a.setJournalLevel(l).catch((e: unknown) => setError(textWithCode(e)))}>
              <span class="name">Record at {l}</span>
            </button>
          ))}
          <p class="note">Applies until the app restarts. DEBUG also records what this app itself is doing, which fills the list quickly.</p>
        </Section>
      ) : null}
      {entries === null ? <p class="caption">Reading…</p> : null}
      {entries !== null && entries.length === 0 ? <p class="note">Nothing recorded. The journal only writes when something fails.</p> : null}
      <div class="list" data-list="journal">
        {(entries ?? []).map((e, i) => (
          <div class="card" key={i}>
            <span class="caption">{clock(e.tsMs)} {e.level.toUpperCase()}</span> <span class="name">{e.action}</span>
            {e.code ? <span class="caption"> {e.code}</span> : null}
            <span class="sub">{e.reason}</span>
            {e.contextLines.map((l, k) => <span class="sub" key={k}>{l}</span>)}
          </div>
        ))}
      </div>
      <button class="btn" data-action="export" onClick={() => void exportAll().catch((e: unknown) => setError(textWithCode(e)))}>
        Export diagnostics
      </button>
      {error ? <ErrorNote text={error} /> : null}
      <p class="note">
        This log stays on the device. It is shared only when you press Export, and only with whoever you then pick. File names and message contents are not recorded — the journal keeps failure reasons and ids.
      </p>
    </div>
  );
}

const KINDS: readonly [string, string][] = [
  ["Bug", "Something is broken or wrong."], ["Idea", "A feature you'd love to see."], ["Praise", "Something we got right."], ["Other", "Anything else."],
];

function Feedback() {
  const { boot } = usePage();
  const a = boot.backend.actions;
  const [kind, setKind] = useState("Bug");
  const [message, setMessage] = useState("");
  const [withDiag, setWithDiag] = useState(true);
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (message.trim() === "") {
      setProblem("Write your report first.");
      return;
    }
    setProblem(null);
    let text = `Pellun feedback (${kind})\n\n${message.trim()}`;
    if (withDiag) {
      const core = await boot.call("core_version").catch(() => null);
      text += `\n\n---\nPellun ${PAGE_VERSION} · RELEASE · core ${typeof core === "string" ? core : "n/a"} · linux`;
      try {
        const snap = await boot.call("debug_snapshot");
        if (typeof snap === "string") text += `\n${snap.slice(0, 2000)}`;
      } catch (e) {
        console.warn("[Pellun] debug_snapshot unavailable:", e);
      }
    }
    await a.copyText(text);
    showToast("Report copied");
    setCopied(true);
  };
  return (
    <div class="screen" data-screen="feedback">
      <Head title="Report a problem" caption="SUPPORT" />
      <p class="note">This build has no support inbox. Write your report here and copy it, then send it wherever issues for this build are collected.</p>
      <div class="list" role="radiogroup">
        {KINDS.map(([k, sub]) => (
          <button key={k} class={`list-row ${k === kind ? "on" : ""}`} role="radio" aria-checked={k === kind} onClick={() => setKind(k)}>
            <span class="grow"><span class="name">{k}</span><span class="sub">{sub}</span></span>
          </button>
        ))}
      </div>
      <textarea placeholder="Tell us what happened, what you expected, or what would help…" value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
      <label class="switch-row">
        <span class="grow">
          <span class="title">Include diagnostic info</span>
          <span class="sub">App and core version, platform, and the core's connection state (which paths are up, per-peer link state). Identifiers only — no file names, no clipboard content, no logs.</span>
        </span>
        <input type="checkbox" role="switch" checked={withDiag} onChange={(e) => setWithDiag((e.target as HTMLInputElement).checked)} />
      </label>
      {problem ? <ErrorNote text={problem} /> : null}
      <button class="btn primary" data-action="copy-report" onClick={() => void copy()}>Copy report</button>
      {copied ? <p class="caption">COPIED TO THE CLIPBOARD</p> : null}
    </div>
  );
}

function About() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const [core, setCore] = useState("—");
  const [taps, setTaps] = useState(0);
  useEffect(() => void boot.call("core_version").then((v) => setCore(typeof v === "string" ? v : "—")).catch(() => {}), []);
  return (
    <div class="screen" data-screen="about">
      <Head title="About" caption={`VERSION ${PAGE_VERSION}`} />
      <button class="brand-big plain" data-action="brand" onClick={() => setTaps((n) => n + 1)}>Pellun</button>
      <p class="note">Encrypted file &amp; clipboard transfer. Direct between your devices.</p>
      {taps >= 7 ? (
        <Section title="DEVELOPER">
          <Row action="diagnostics" name="Diagnostics" onPress={() => router.push("/settings/diagnostics")} />
        </Section>
      ) : null}
      <Section title="LINKS">
        <Row action="website" name="Website" onPress={() => void boot.backend.actions.openExternal("https://pellun.app").catch(() => {})} />
        <Row action="privacy" name="Privacy policy" onPress={() => router.push("/legal/privacy")} />
        <Row action="terms" name="Terms of service" onPress={() => router.push("/legal/terms")} />
        <Row action="oss" name="Open source licenses" onPress={() => router.push("/legal/oss")} />
      </Section>
      <Section title="BUILD INFO">
        <div class="card"><span class="caption">VERSION</span> <span>{PAGE_VERSION}</span></div>
        <div class="card"><span class="caption">CORE</span> <span data-value="core">{core}</span></div>
        <div class="card"><span class="caption">ENVIRONMENT</span> <span>RELEASE</span></div>
        <div class="card"><span class="caption">RUNTIME</span> <span>WebKitGTK</span></div>
        <div class="card"><span class="caption">SERVER</span> <span>{account.serverHost} · {account.serverConnected ? "CONNECTED" : "OFFLINE"}</span></div>
      </Section>
      <Section title="ACKNOWLEDGMENTS">
        <p class="note">Built on open-source work; see Open source licenses.</p>
      </Section>
    </div>
  );
}

const capital = (t: string) => (t ? t[0].toUpperCase() + t.slice(1) : t);

function Usage() {
  const { boot } = usePage();
  const [usage, setUsage] = useState<{ month: string; planId: string; lanes: { lane: string; usedBytes: number; limitBytes: number; metered: boolean }[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void boot.backend.actions.accountUsage().then(setUsage).catch((e: unknown) => setError(textWithCode(e))), []);
  return (
    <div class="screen" data-screen="usage">
      <Head title="Usage" caption="SETTINGS · ACCOUNT" />
      {error ? <ErrorNote text={error} /> : usage === null ? <p class="caption">Reading…</p> : (
        <>
          <p class="caption" data-row="month">{usage.planId ? `${usage.month} · ${usage.planId}` : usage.month}</p>
          {usage.lanes.map((l) => (
            <div class="card" key={l.lane} data-lane={l.lane}>
              <span class="title">{capital(l.lane)}</span>
              <span class="sub">
                {!l.metered ? "not metered" : l.limitBytes === 0 ? `${formatSize(l.usedBytes)} · no limit` : `${formatSize(l.usedBytes)} / ${formatSize(l.limitBytes)}`}
              </span>
              {l.metered && l.limitBytes > 0 ? (
                <div class="bar"><div class="fill" style={{ width: `${Math.min(100, (100 * l.usedBytes) / l.limitBytes)}%` }} /></div>
              ) : null}
            </div>
          ))}
        </>
      )}
      <p class="note">Counted by the server for the month shown, across every device on your account. Files on this device are a separate figure — see Local storage.</p>
    </div>
  );
}

/** The typed confirmation of a deletion: trimmed and upper-cased, it must be the word. */
export function deleteConfirmed(typed: string, code: string): boolean {
  return typed.trim().toUpperCase() === "DELETE" && /^\d{6}$/.test(code);
}

function DeleteAccount() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const a = boot.backend.actions;
  const busy = useBusy();
  const [sent, setSent] = useState(false);
  const [code, setCode] = useState("");
  const [typed, setTyped] = useState("");
  return (
    <div class="screen" data-screen="delete-account">
      <Head title="Delete account" caption="DANGER ZONE" />
      <p class="note">This deletes your account from the server: your account record, your email addresses, your username, your friend list and anything parked for you. It is irreversible.</p>
      <p class="note">It is not just this device. Every device signed in to this account loses access, and they are not asked first.</p>
      <p class="note">The account cannot be re-created afterwards — not with the same email, and not with your recovery phrase. Files you already received stay on your devices.</p>
      <p class="note">Deletion is not one atomic step on the server. If it fails part-way, your account can survive while files already parked for you do not — you will see an error, and nothing on this device is erased.</p>
      {!account.email ? (
        <p class="note" data-note="no-email">Deleting an account needs a verified email address, because the server confirms it with a code. Add one in your profile first.</p>
      ) : (
        <>
          <Section title="STEP 1 — GET THE CODE">
            <Button busy={busy} k="send-code" variant="ghost" onPress={async () => { await a.requestDeleteAccountOtp(account.email); setSent(true); }}>
              {sent ? "Resend the code" : "Email me a code"}
            </Button>
            {sent ? <p class="note">Enter the 6-digit code we sent to {account.email}.</p> : null}
          </Section>
          <Section title="STEP 2 — CONFIRM">
            <input class="field" inputMode="numeric" maxLength={6} data-field="code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
            <p class="note">Then type DELETE to confirm you want the account destroyed.</p>
            <input class="field" data-field="confirm" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
            <Button busy={busy} k="delete" variant="primary" disabled={!deleteConfirmed(typed, code)} onPress={async () => {
              const receipt = await a.deleteAccount(code);
              setAccountDeletedHere(receipt);
              router.replace("/(tabs)");
            }}>
              {busy.busyKey === "delete" ? "Deleting…" : "Delete my account permanently"}
            </Button>
          </Section>
        </>
      )}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

const LEGAL_DATE = "2026-09-21";

function Legal({ screen, title, lead, sections, end }: { screen: string; title: string; lead?: string; sections: [string, string][]; end: string }) {
  return (
    <div class="screen" data-screen={screen}>
      <Head title={title} caption={`LEGAL · LAST UPDATED ${LEGAL_DATE}`} />
      {lead ? <p class="note">{lead}</p> : null}
      {sections.map(([h, t]) => (
        <Section key={h} title={h}>
          <p class="note">{t}</p>
        </Section>
      ))}
      <p class="caption">{end}</p>
    </div>
  );
}

const Privacy = () => (
  <Legal screen="legal-privacy" title="Privacy policy" lead="Pellun is end-to-end encrypted. We cannot read your transfers." end="END OF POLICY" sections={[
    ["Content of transfers", "Files and clipboard contents are encrypted on your device for the device that receives them; the server only ever carries sealed bytes it cannot open."],
    ["Your email address", "An address you add is kept to confirm it is yours and to send you codes; it is not shown to anyone who does not already know it."],
    ["What else the server holds", "Your account's public keys, your devices' certificates, your username if you claim one, your friend list and sealed items parked in your mailbox."],
    ["When something goes through the server", "A transfer that cannot go directly is relayed; the relay sees sizes and times, never contents."],
    ["Notifications", "A notification names only that something arrived, never what it is."],
    ["No analytics, no trackers", "The app sends no usage statistics and contains no advertising or tracking code."],
    ["On your device", "Keys, settings, history and the error journal stay on this device."],
    ["Deleting your account", "Deleting your account removes what the server holds for it."],
  ]} />
);

const Terms = () => (
  <Legal screen="legal-terms" title="Terms of service" end="END OF TERMS" sections={[
    ["1. Agreement", "By using Pellun you accept these terms."],
    ["2. The service", "Pellun moves files and clipboard contents between devices; the server relays what cannot go directly."],
    ["3. Your account and your keys", "Your keys live on your devices; keep your recovery phrase safe, nobody else can restore it."],
    ["4. Acceptable use", "Do not use the service to break the law or to harm others."],
    ["5. Availability", "The service is offered as it is, without a promise that it is always available."],
    ["6. Liability", "We are not liable for losses beyond what the law requires."],
    ["7. Changes", "These terms may change; the date above says when they last did."],
  ]} />
);

const COMPONENTS: [string, string, string][] = [
  ["preact", "10.29.8", "MIT"], ["qrcode-generator", "2.0.4", "MIT"], ["Chakra Petch", "5.3.0", "OFL-1.1"], ["Space Mono", "5.3.0", "OFL-1.1"],
  ["libsodium", "1.0", "ISC"], ["OpenSSL", "3", "Apache-2.0"], ["Boost", "1.81", "BSL-1.0"], ["nlohmann/json", "3.11", "MIT"],
  ["fmt", "9", "MIT"], ["spdlog", "1", "MIT"], ["GStreamer", "1", "LGPL-2.1"], ["libnice", "0.1", "LGPL-2.1"],
];

function OpenSource() {
  return (
    <div class="screen" data-screen="legal-oss">
      <Head title="Open source" caption={`${COMPONENTS.length} PACKAGES`} />
      <p class="note">Pellun is built on the work of many open-source projects. Their licenses are honored in full.</p>
      {COMPONENTS.map(([n, v, l]) => (
        <div class="list-row" key={n}>
          <span class="grow"><span class="name">{n}</span><span class="sub">{v}</span></span>
          <span class="caption">{l}</span>
        </div>
      ))}
      <p class="caption">WITH THANKS TO THE AUTHORS</p>
    </div>
  );
}

registerScreen("/(tabs)/settings", Settings);
registerScreen("/settings/usage", Usage);
registerScreen("/settings/delete-account", DeleteAccount);
registerScreen("/legal/privacy", Privacy);
registerScreen("/legal/terms", Terms);
registerScreen("/legal/oss", OpenSource);
registerScreen("/settings/security", Security);
registerScreen("/settings/app-pin", AppPin);
registerScreen("/settings/auto-delete", AutoDelete);
registerScreen("/settings/auto-lock", AutoLock);
registerScreen("/settings/storage", Storage);
registerScreen("/settings/permissions", Permissions);
registerScreen("/settings/diagnostics", Diagnostics);
registerScreen("/settings/feedback", Feedback);
registerScreen("/settings/about", About);
registerFirewallBanner(FirewallBanner);
