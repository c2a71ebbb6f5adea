// The Security & privacy screen: the app PIN, auto-lock, keys and the privacy switches.
import { useState } from "preact/hooks";
import { textWithCode } from "../../errors/classify";
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen, screenBuilt } from "../../ui/registry";
import { confirmThen, ErrorNote } from "../../ui/helpers";
import { Head, Section } from "../common";
import { signOutEverywhere, signOutHere } from "../signout";
import { AUTO_DELETE_CHOICES, Row } from "./shared";

/** The auto-lock readout of the security screen. */
export function autoLockReadout(minutes: number): string {
  if (minutes <= 0) return "On leaving";
  if (minutes === 1) return "1 min";
  if (minutes < 60) return `${minutes} min`;
  if (minutes === 60) return "1 hour";
  return `${Math.round(minutes / 60)} hours`;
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

registerScreen("/settings/security", Security);
