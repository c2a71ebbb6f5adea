// One device's screen: what it is, how it is secured, what went between
// us, and its actions.
import { useRef, useState } from "preact/hooks";
import { relativeTime } from "../backend/devices";
import { formatSize } from "../backend/transfers";
import { textWithCode } from "../errors/classify";
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { confirmThen, notify, Unavailable } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { Avatar, Dot, fingerprintText, Head, plural, Section, toMs } from "./common";
import { sendTo } from "./home";
import { confirmUnpair } from "./nearby";
import { AvatarPicker } from "./profile";
import { signOutHere } from "./signout";

const OS_NAMES: Readonly<Record<string, string>> = { apple: "Apple", android: "Android", windows: "Windows", linux: "Linux", unknown: "Unknown" };
const WEEK_MS = 168 * 3600 * 1000;

function Device({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const rows = useStore(boot.stores.devices);
  const { history } = useStore(boot.stores.transfers);
  const account = useStore(boot.stores.account);
  const [renaming, setRenaming] = useState(false);
  const [picking, setPicking] = useState(false);
  const [name, setName] = useState("");
  // Submitting hides the field, and its blur must not rename a second time.
  const applied = useRef(false);
  const a = boot.backend.actions;
  const row = rows.find((r) => r.key === params.key) ?? rows.find((r) => r.isSelf);
  if (!row) {
    return (
      <div class="screen" data-screen="device">
        <Head title="NO SUCH DEVICE" />
      </div>
    );
  }
  const mine = history.filter((h) => h.peerDeviceId !== "" && h.peerDeviceId === row.deviceId);
  const now = Date.now();
  const week = mine.filter((h) => now - toMs(h.at) <= WEEK_MS).length;
  const rename = async () => {
    if (applied.current) return;
    applied.current = true;
    const next = name.trim();
    setRenaming(false);
    if (next === "" || next === row.name) return;
    try {
      await a.renameDevice(row.deviceId || row.key, next);
    } catch (e) {
      await notify("Rename failed", textWithCode(e));
    }
  };
  const kv = (k: string, v: string) => (
    <div class="kv">
      <span class="k">{k}</span>
      <span>{v}</span>
    </div>
  );
  return (
    <div class="screen" data-screen="device">
      <Head title={row.name} />
      <div class="row">
        <button class="plain" data-action="avatar" onClick={() => setPicking(true)}>
          <Avatar row={row} size={56} />
        </button>
        <span class="sub">
          <Dot on={row.online} /> {row.status}
        </span>
      </div>
      {!row.isSelf && row.deviceId ? (
        <button class="btn primary" onClick={() => sendTo(router, row)}>
          Send files
        </button>
      ) : null}
      {picking ? (
        <AvatarPicker
          name={row.name}
          choose={{ preset: (id) => a.setDeviceAvatarPreset(row.key, id), photo: () => a.setDeviceAvatarPhoto(row.key), clear: () => a.clearDeviceAvatar(row.key) }}
          onClose={() => setPicking(false)}
        />
      ) : null}
      <Section title="HARDWARE">
        {kv("Operating system", OS_NAMES[row.os] ?? "Unknown")}
        {kv("Processor", "—")}
        {kv("Added", row.pairedAt ? `Added ${relativeTime(row.pairedAt, now)}` : "—")}
      </Section>
      <Section title="ENCRYPTION">
        {kv("Algorithm", "X25519 · 256-bit")}
        {kv("Key fingerprint", fingerprintText(row.key))}
      </Section>
      <Section title="STATISTICS">
        <div class="cells">
          <div class="cell">
            <span class="caption">TRANSFERS SENT</span>
            <span class="v">{mine.filter((h) => h.direction === "sent").length}</span>
          </div>
          <div class="cell">
            <span class="caption">TRANSFERS RECEIVED</span>
            <span class="v">{mine.filter((h) => h.direction === "received").length}</span>
          </div>
          <div class="cell">
            <span class="caption">DATA EXCHANGED</span>
            <span class="v">{formatSize(mine.reduce((n, h) => n + h.totalBytes, 0))}</span>
          </div>
          <div class="cell">
            <span class="caption">LAST 7 DAYS</span>
            <span class="v">{plural(week, "transfer")}</span>
          </div>
        </div>
      </Section>
      <Section title="ACTIONS">
        {row.isSelf && !commandBuilt("set_device_display_name") ? (
          <Unavailable label="Rename device" reason={NOT_BUILT_REASON} />
        ) : row.isSelf ? (
          renaming ? (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void rename();
              }}
            >
              <div class="caption">RENAME</div>
              <input class="field" aria-label="Device name" placeholder="Device name" value={name} autoFocus onInput={(e) => setName((e.target as HTMLInputElement).value)} onBlur={() => void rename()} />
            </form>
          ) : (
            <button
              class="btn"
              onClick={() => {
                setName(row.name);
                applied.current = false;
                setRenaming(true);
              }}
            >
              Rename device
            </button>
          )
        ) : null}
        {row.linkFailed ? (
          <button class="btn" onClick={() => void a.retryConnect(row.key).catch((e: unknown) => notify("Retry failed", textWithCode(e)))}>
            Retry connection
          </button>
        ) : null}
        {row.isSelf && account.hasAccount ? (
          <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
            Sign out of this device
          </button>
        ) : null}
        {row.isSelf ? null : row.kind === "nearby" ? (
          <button
            class="btn ghost"
            onClick={() =>
              void confirmUnpair(row, async () => {
                await a.unpairDevice(row.deviceId);
                router.back();
              })
            }
          >
            Unpair this device
          </button>
        ) : (
          <button
            class="btn ghost"
            onClick={() =>
              void confirmThen("Remove from account", removalWarning(row.name), "Remove", async () => {
                try {
                  await a.revokeDevice(row.deviceId || row.key);
                  router.back();
                } catch (e) {
                  await notify("Remove failed", textWithCode(e));
                }
              })
            }
          >
            Remove from account
          </button>
        )}
      </Section>
    </div>
  );
}

// What a removal costs, said before it happens: the account gets a new key,
// which the other devices follow, and what the server held for the old one
// stays behind.
function removalWarning(name: string): string {
  return (
    `${name} will lose access to this account. This cannot be undone. ` +
    "The account gets a new key: your other devices follow it by themselves. " +
    "What the server kept for the account stays with the old key: verify your e-mail addresses again and " +
    "claim your username again; your friends, groups, mailbox items and share links do not carry over."
  );
}

registerScreen("/devices/detail", Device);
