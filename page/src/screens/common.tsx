// Pieces the screens share: headings, avatars, device rows, pills, and the
// small text rules (plurals, fingerprints, expiry).
import type { ComponentChildren } from "preact";
import { createStore } from "../backend/store";
import type { DeviceRow } from "../backend/devices";
import type { SendTarget } from "../backend/actions";

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export const PRESET_COLOURS: Readonly<Record<string, string>> = {
  bolt: "#d1ff3a",
  leaf: "#7dd49e",
  wave: "#6ba8e8",
  flame: "#f39263",
  star: "#e8b86a",
  moon: "#a99cf0",
  orbit: "#5fc9b7",
  rocket: "#e76e6e",
  ghost: "#c9c9d1",
  cat: "#f0a3c8",
  anchor: "#84b6f4",
  peak: "#9ec8a0",
  spark: "#f5d76e",
};
const OS_TINT: Readonly<Record<string, string>> = { apple: "#fafafa", android: "#7dd49e", windows: "#6ba8e8", linux: "#e8b86a", unknown: "#9ca3af" };
const PERSON_COLOURS = ["#e76e6e", "#6ba8e8", "#5fc9b7", "#7dd49e", "#f39263"];

/** The letter and colour of a person without an avatar. */
export function personMark(name: string): { letter: string; colour: string } {
  const bare = name.startsWith("@") ? name.slice(1) : name;
  const letter = bare === "" ? "?" : bare[0].toUpperCase();
  let sum = 0;
  for (const ch of name) sum += ch.codePointAt(0) ?? 0;
  return { letter, colour: PERSON_COLOURS[sum % 5] };
}

/** The first 32 characters of a key in groups of four, split in two halves when long. */
export function fingerprintText(key: string): string {
  const groups = key.slice(0, 32).match(/.{1,4}/g) ?? [];
  const text = groups.join(" ");
  if (text.length <= 20) return text;
  const half = Math.ceil(groups.length / 2);
  return `${groups.slice(0, half).join(" ")} · ${groups.slice(half).join(" ")}`;
}

/** "expired", or how long until `atMs`. */
export function expiryText(atMs: number, nowMs: number): string {
  const left = atMs - nowMs;
  if (left <= 0) return "expired";
  const mins = Math.ceil(left / 60000);
  if (left < 3600000) return `expires in ${mins} min`;
  if (left < 48 * 3600000) return `expires in ${Math.ceil(left / 3600000)}h`;
  return `expires in ${Math.ceil(left / 86400000)}d`;
}

/** An account as a member or sender: "You", the friend's handle, or the id shortened. */
export function memberName(account: string, self: string, handles: ReadonlyMap<string, string>): string {
  if (account === self) return "You";
  const handle = handles.get(account);
  if (handle) return handle;
  return account.length > 12 ? `${account.slice(0, 10)}…` : account;
}

/** Seconds or milliseconds since the epoch, as milliseconds. */
export const toMs = (t: number) => (t > 1e12 ? t : t * 1000);

const FORM_PATHS: Readonly<Record<string, string>> = {
  phone: "M8 3h8a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM11 18h2",
  tablet: "M6 3h12a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM11 18h2",
  laptop: "M5 6h14v9H5zM3 18h18",
  desktop: "M4 5h16v10H4zM9 19h6M12 15v4",
  generic: "M6 6h12v12H6z",
};

export function FormIcon({ form, colour, size = 20 }: { form: string; colour: string; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke={colour} stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={FORM_PATHS[form] ?? FORM_PATHS.generic} />
    </svg>
  );
}

/** A device's or person's avatar: photo, preset, or the form icon / first letter. */
export function Avatar({ row, size = 40 }: { row: Pick<DeviceRow, "avatar" | "form" | "os" | "name" | "kind">; size?: number }) {
  const value = row.avatar ?? "";
  const style = { width: `${size}px`, height: `${size}px` };
  if (value.startsWith("img:") && /^[A-Za-z0-9+/]+={0,2}$/.test(value.slice(4))) {
    return <img class="avatar" style={style} alt="" src={`data:image/jpeg;base64,${value.slice(4)}`} />;
  }
  if (value.startsWith("preset:") && PRESET_COLOURS[value.slice(7)]) {
    return (
      <span class="avatar" style={{ ...style, background: PRESET_COLOURS[value.slice(7)] }} data-preset={value.slice(7)}>
        {value.slice(7)[0].toUpperCase()}
      </span>
    );
  }
  if (row.kind === "friend") {
    const m = personMark(row.name);
    return (
      <span class="avatar person" style={{ ...style, background: m.colour }}>
        {m.letter}
      </span>
    );
  }
  return (
    <span class="avatar" style={{ ...style, background: "#1b1b20" }}>
      <FormIcon form={row.form} colour={OS_TINT[row.os] ?? OS_TINT.unknown} size={Math.round(size * 0.5)} />
    </span>
  );
}

// Back and home come from the frame, above every screen of the stack.
export function Head({ caption, title }: { caption?: string; title: string }) {
  return (
    <div class="head">
      {caption ? <div class="caption">{caption}</div> : null}
      <h1>{title}</h1>
    </div>
  );
}

export function Pills<T extends string>({ options, value, onChange }: { options: readonly T[]; value: T; onChange: (v: T) => void }) {
  return (
    <div class="pills" role="tablist">
      {options.map((o) => (
        <button key={o} class={`pill ${o === value ? "on" : ""}`} role="tab" aria-selected={o === value} onClick={() => onChange(o)}>
          {o}
        </button>
      ))}
    </div>
  );
}

export function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="section">
      <div class="caption">{title}</div>
      {children}
    </section>
  );
}

export function Dot({ on }: { on: boolean }) {
  return <span class={`online-dot ${on ? "on" : ""}`} aria-label={on ? "online" : "offline"} />;
}

// ---- page-wide send state -------------------------------------------------------------

/** The recipients the send screens work on. */
export const sendTargets = createStore<DeviceRow[]>([]);

/** A send waiting for its recipient: its paths, and the send itself when it is not a plain files send. */
export const parkedSend = createStore<{ paths: string[]; send?: (target: SendTarget) => Promise<string> } | null>(null);

/** The quick-share session: the connected peer and whether this side sends. */
export const quickShareSession = createStore<{ peer: string; sending: boolean } | null>(null);

/** The peer whose code this device typed, while that share is being set up or runs. */
export const typedCodePeer = createStore<string | null>(null);

/** How the last quick share ended, for the code view (null: it did not, or that was shown). */
export const quickShareEndText = createStore<string | null>(null);

/** The send target for a device that joined this device's code. */
export function quickShareRow(peer: string): DeviceRow {
  return {
    key: peer,
    kind: "nearby",
    deviceId: peer,
    name: `Quick Share · ${peer.slice(-4)}`,
    mine: false,
    isSelf: false,
    online: true,
    status: "Reached by code",
    os: "unknown",
    form: "generic",
    lastActiveAt: 0,
    linkFailed: false,
  };
}
