// The Clipboard tab (the history shared across the user's devices), the
// screen of one clip, and the always-sync consent prompt.
import { useEffect, useState } from "preact/hooks";
import { clipRows, shortFolder, type ClipRow, type StatusMessage } from "../backend/clipboard";
import { relativeTime } from "../backend/devices";
import { formatSize } from "../backend/transfers";
import { textWithCode } from "../errors/classify";
import { notify } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay, registerScreen } from "../ui/registry";
import { Head, Section } from "./common";

function useClips(): { rows: ClipRow[]; enabled: boolean; status: StatusMessage | null } {
  const { boot } = usePage();
  const clip = useStore(boot.stores.clipboard);
  const devices = useStore(boot.stores.devices);
  const settings = useStore(boot.stores.settings);
  return {
    rows: clipRows(clip.history, devices),
    enabled: clip.enabled || settings.clipboardSync,
    status: (clip.status as StatusMessage | null) ?? null,
  };
}

/** The main action of a clip: copy a text here, or save files into a
 * folder; its result or failure takes the label's place. */
function ClipAction({ row, main = false }: { row: ClipRow; main?: boolean }) {
  const { boot } = usePage();
  const [label, setLabel] = useState<string | null>(null);
  const actions = boot.backend.actions;
  const run = async () => {
    try {
      if (row.kind === "text") {
        await actions.copyClip(row.key);
        setLabel("Copied");
      } else {
        const folder: string | null = await actions.saveClipFiles(row.key);
        if (folder === null) return;
        setLabel(folder === "" ? "Pick a folder" : `Saved to ${shortFolder(folder)}`);
      }
    } catch (e) {
      setLabel(textWithCode(e));
    }
  };
  const idle = row.kind === "files" ? "Save…" : main ? "Copy to this phone" : "Copy to phone";
  return (
    <button
      class={`btn ${main ? "primary" : "ghost"}`}
      data-clip-action={row.key}
      onClick={(e) => {
        e.stopPropagation();
        void run();
      }}
    >
      {label ?? idle}
    </button>
  );
}

function ClipCard({ row }: { row: ClipRow }) {
  const { boot, router } = usePage();
  const actions = boot.backend.actions;
  return (
    <div class="card clip" data-clip={row.key} onClick={() => router.push({ pathname: "/clipboard/detail", params: { key: row.key } })}>
      <div class="caption">
        FROM {row.source.toUpperCase()} · {relativeTime(row.at, Date.now()).toUpperCase()}
      </div>
      <p class={`clip-content ${row.mono ? "mono" : ""}`} data-mono={row.mono ? "1" : "0"}>
        {row.content}
      </p>
      <div class="row">
        <ClipAction row={row} />
        <button
          class="btn ghost"
          data-pin={row.key}
          aria-pressed={row.pinned}
          onClick={(e) => {
            e.stopPropagation();
            void actions.pinClip(row.key, !row.pinned).catch(() => {});
          }}
        >
          {row.pinned ? "Unpin" : "Pin"}
        </button>
        <button
          class="btn ghost"
          data-delete={row.key}
          onClick={(e) => {
            e.stopPropagation();
            void actions.deleteClip(row.key).catch(() => {});
          }}
        >
          Delete
        </button>
      </div>
    </div>
  );
}

function ClipboardTab() {
  const { boot } = usePage();
  const { rows, enabled, status } = useClips();
  return (
    <div class="screen" data-screen="clipboard">
      <Head caption="SYNCED ACROSS YOUR DEVICES" title="Clipboard" />
      {status ? (
        <p class="status-line" data-clip-status={status.failed ? "failed" : "ok"}>
          <span class="dot" aria-hidden="true" /> {status.text}
        </p>
      ) : null}
      {rows.map((r) => (
        <ClipCard key={r.key} row={r} />
      ))}
      {rows.length > 0 || enabled ? (
        <div class="caption end">{rows.length > 0 ? "END OF HISTORY" : "NO CLIPS YET"}</div>
      ) : (
        <div class="empty" data-clip-off>
          <div class="caption">CLIPBOARD SYNC IS OFF</div>
          <button class="btn primary" onClick={() => void boot.backend.actions.setClipboardSync(true).catch(() => {})}>
            Turn on clipboard sync
          </button>
          <p>Copy on one device, paste on another. Nothing is stored on a server.</p>
        </div>
      )}
    </div>
  );
}

function when(at: number): string {
  const d = new Date(at);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function ClipDetail({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const { rows } = useClips();
  const settings = useStore(boot.stores.settings);
  const devices = useStore(boot.stores.devices);
  const key = typeof params.key === "string" ? params.key : "";
  const row = rows.find((r) => r.key === key);
  const [full, setFull] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const actions = boot.backend.actions;
  useEffect(() => {
    if (!row || row.kind !== "text" || !settings.caps.clipTextRead) return;
    let live = true;
    actions
      .readClipText(key)
      .then((t: string) => live && setFull(t))
      .catch(() => live && setMissing(true));
    return () => {
      live = false;
    };
  }, [key, row?.kind]);
  if (!row || missing) {
    return (
      <div class="screen" data-screen="clip-detail">
        <p>This clip is no longer in the list.</p>
      </div>
    );
  }
  const others = devices.filter((d) => d.kind === "own" && !d.isSelf && d.online && d.deviceId !== "");
  return (
    <div class="screen" data-screen="clip-detail">
      <Head caption={`FROM ${row.source.toUpperCase()} · ${relativeTime(row.at, Date.now()).toUpperCase()}`} title="Clipboard item" />
      <p class={`clip-content selectable ${row.mono ? "mono" : ""}`} data-mono={row.mono ? "1" : "0"}>
        {full ?? row.content}
      </p>
      {row.pinned ? <div class="caption">PINNED</div> : null}
      <ClipAction row={row} main />
      <Section title="DETAILS">
        <div class="kv">
          <span class="k">FROM</span>
          <span>{row.source}</span>
        </div>
        <div class="kv">
          <span class="k">RECEIVED</span>
          <span>{when(row.at)}</span>
        </div>
        <div class="kv">
          <span class="k">SIZE</span>
          <span>{formatSize(row.bytes)}</span>
        </div>
        <div class="kv">
          <span class="k">TYPE</span>
          <span>{row.kind === "files" ? `Files · ${row.fileCount}` : "Text"}</span>
        </div>
        <div class="kv">
          <span class="k">CHANNEL</span>
          <span>LAN</span>
        </div>
      </Section>
      <Section title="ACTIONS">
        <button class="btn ghost" onClick={() => void actions.pinClip(row.key, !row.pinned).catch(() => {})}>
          {row.pinned ? "Unpin" : "Pin"}
        </button>
        {row.kind === "text" ? (
          <button class="btn ghost" data-send-to-device onClick={() => setChoosing(!choosing)}>
            Send to a device
          </button>
        ) : null}
        {choosing ? (
          others.length === 0 ? (
            <p>No other device of yours is reachable right now.</p>
          ) : (
            others.map((d) => (
              <button
                class="list-row"
                key={d.key}
                onClick={() =>
                  void actions
                    .copyClipToDevice(row.key, d.deviceId)
                    .then(() => setSent(`Sent to ${d.name}`))
                    .catch((e: unknown) => setSent(textWithCode(e)))
                }
              >
                {d.name}
              </button>
            ))
          )
        ) : null}
        {sent ? <p data-sent>{sent}</p> : null}
        <button
          class="btn ghost"
          onClick={() =>
            void actions
              .deleteClip(row.key)
              .then(() => router.back())
              .catch(() => {})
          }
        >
          Delete
        </button>
      </Section>
    </div>
  );
}

function AlwaysSyncConsent() {
  const { boot } = usePage();
  const clip = useStore(boot.stores.clipboard);
  const settings = useStore(boot.stores.settings);
  if (!clip.needsFilesConsent || !settings.caps.filesConsentPrompt) return null;
  // Either answer ends the prompt; a failure is reported after it.
  const answer = async (accept: boolean) => {
    try {
      await boot.backend.actions.resolveFilesConsent(accept);
    } catch (e) {
      await notify("Always sync was not turned on", textWithCode(e));
    }
  };
  return (
    <div class="full-page" data-overlay="always-sync-consent">
      <div class="caption">COPIED FILES WERE NOT SHARED</div>
      <h1>Always sync copied files?</h1>
      <p>
        Always-on file clipboard sync lets ANY app on this device place files on the clipboard and have them sent
        automatically to all your devices. You accept this risk; pellun is not responsible for data exfiltrated this
        way.
      </p>
      <p>You can turn this off again in Settings → Security &amp; privacy.</p>
      <button class="btn primary" onClick={() => void answer(true)}>
        I accept the risk — always sync
      </button>
      <button class="btn ghost" onClick={() => void answer(false)}>
        Not now
      </button>
    </div>
  );
}

registerScreen("/(tabs)/clipboard", ClipboardTab);
registerScreen("/clipboard/detail", ClipDetail);
registerOverlay("always-sync-consent", AlwaysSyncConsent);
