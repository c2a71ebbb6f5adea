// Sending: compose, the recipient screen, the files and quick-text screens,
// and the send flow they share.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Bootstrap } from "../backend/backend";
import type { DeviceRow } from "../backend/devices";
import type { SendTarget } from "../backend/actions";
import { SendBlockError, targetOf } from "../backend/nearby-actions";
import { formatSize } from "../backend/transfers";
import { textWithCode } from "../errors/classify";
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { ErrorNote, notify, Unavailable } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen, screenBuilt } from "../ui/registry";
import type { Router } from "../ui/router";
import { Dot, FormIcon, Head, parkedSend, Pills, quickShareRow, quickShareSession, Section, sendTargets } from "./common";
import { EndQuickShareRow } from "./quick-share-row";
import { clipRows, type ClipRow } from "../backend/clipboard";
import { relativeTime } from "../backend/devices";

export type SendOne = (target: SendTarget) => Promise<string>;

/** Why a nearby device cannot be sent to: it has no pairing with this device (any more). */
export function unpairedText(row: DeviceRow, history: readonly { peerDeviceId: string }[]): string {
  return history.some((h) => h.peerDeviceId === row.deviceId)
    ? `${row.name} is no longer paired with this device. Pair again on the nearby screen, then send.`
    : `${row.name} is not paired with this device yet. Pair with it on the nearby screen, then send.`;
}

/** A core answer that says the peer has no pairing record here. */
function saysUnpaired(e: unknown): boolean {
  const o = (typeof e === "object" && e !== null ? e : {}) as { code?: unknown; message?: unknown };
  return o.code === "UnknownDevice" || (typeof o.message === "string" && o.message.includes("pairing with this device is no longer valid"));
}

/** Why nothing went: the first failure's text, and the mailbox that can take it instead:
 * a friend's (`mailboxAccount`) or one of the user's own devices' (`mailboxDevice`). */
export interface SendFailure {
  text: string;
  mailboxAccount: string | null;
  mailboxDevice: { deviceId: string; name: string } | null;
}

/** Runs one send for every recipient; the first failure when none went. */
export async function runSendFlow(boot: Bootstrap, router: Router, targets: DeviceRow[], send: SendOne): Promise<SendFailure | null> {
  // The screen the send started from; a user who went elsewhere while the
  // other side decided is not pulled away from there when it answers.
  const from = router.state.get();
  const here = from.stack.at(-1);
  const history = boot.stores.transfers.get().history;
  type Result =
    | { row: DeviceRow; id: string }
    | { row: DeviceRow; error: string; mailbox?: string; device?: { deviceId: string; name: string } };
  const results = await Promise.all(
    targets.map(async (row): Promise<Result> => {
      const t = targetOf(row);
      if ("error" in t) return { row, error: t.error };
      // A stranger's row says whether a pairing stands; the quick-share row has none to check.
      if (row.kind === "nearby" && row.paired === false) return { row, error: unpairedText(row, history) };
      try {
        return { row, id: await send(t) };
      } catch (e) {
        // A friend who shares no device with this one can still be left the files in their mailbox.
        if (e instanceof SendBlockError && e.reason === "no-devices") return { row, error: e.message, mailbox: e.account };
        // An own device that could not be reached can still claim the files from its mailbox later.
        if (t.kind === "device" && row.mine) return { row, error: textWithCode(e), device: { deviceId: t.deviceId, name: row.name } };
        if (t.kind === "nearby" && saysUnpaired(e)) {
          const code = textWithCode(e).match(/ \((E-[0-9A-F]{4})\)$/)?.[1];
          return { row, error: code ? `${unpairedText(row, history)} (${code})` : unpairedText(row, history) };
        }
        return { row, error: textWithCode(e) };
      }
    }),
  );
  const failed = results.filter((r): r is Exclude<Result, { id: string }> => "error" in r);
  const ok = results.filter((r): r is { row: DeviceRow; id: string } => "id" in r);
  if (ok.length === 0) {
    if (failed.length === 0) return null;
    const one = targets.length === 1;
    return { text: failed[0].error, mailboxAccount: one ? (failed[0].mailbox ?? null) : null, mailboxDevice: one ? (failed[0].device ?? null) : null };
  }
  if (failed.length > 0) void notify("Some recipients were skipped", failed.map((f) => `${f.row.name}: ${f.error}`).join("\n"));
  parkedSend.set(null);
  void boot.backend.actions.clearPendingShare();
  const first = ok.find((r) => r.id !== "");
  const now = router.state.get();
  const stayed = here ? now.stack.at(-1) === here : now.stack.length === 0 && now.tab === from.tab;
  if (stayed) {
    router.back();
    if (first) router.push({ pathname: "/transfer/progress", params: { id: first.id } });
  }
  if (!first) void notify("Sent", "Waiting for one of their devices to accept.");
  return null;
}

function targetLine(targets: DeviceRow[]): string {
  if (targets.length === 0) return "Choose a contact or device";
  if (targets.length === 1) return targets[0].name;
  return `${targets[0].name} +${targets.length - 1} more`;
}

function Compose() {
  const { router } = usePage();
  const targets = useStore(sendTargets);
  const qs = useStore(quickShareSession);
  const quickShareConnected = !!qs && targets.length === 1 && targets[0].deviceId === qs.peer;
  // An entry whose screen or command is not built yet is shown disabled, with the reason.
  const item = (label: string, path: string, command?: string) =>
    !screenBuilt(path) || (command && !commandBuilt(command)) ? (
      <Unavailable row label={label} reason={NOT_BUILT_REASON} />
    ) : (
      <button class="list-row" onClick={() => router.push(path)}>
        <span class="grow name">{label}</span>
        <span class="caption">→</span>
      </button>
    );
  return (
    <div class="screen" data-screen="compose">
      <Head caption="NEW TRANSFER" title="Compose" />
      <button class="list-row" data-recipient onClick={() => router.push("/transfer/recipient")}>
        <span class="grow name">{targetLine(targets)}</span>
        <span class="caption">→</span>
      </button>
      {quickShareConnected ? <p data-quick-share>They are connected and waiting for you to pick what to send.</p> : null}
      <EndQuickShareRow />
      <Section title="WHAT TO SEND">
        {item("Files", "/transfer/files")}
        {item("Clipboard", "/transfer/clipboard")}
        {item("Link", "/transfer/link", "stage_text")}
        {item("Quick text", "/transfer/text", "stage_text")}
      </Section>
      <Section title="OR">
        {item("Quick Share", "/transfer/quick-share")}
        {item("Add a friend", "/friends/add")}
        {item("Pair with someone nearby", "/devices/nearby")}
      </Section>
      <div class="caption foot">END-TO-END ENCRYPTED · DIRECT BETWEEN DEVICES</div>
    </div>
  );
}

const RECIPIENT_FILTERS = ["All", "My devices", "Friends"] as const;
const HOLD_MS = 500;

function Recipient() {
  const { boot, router } = usePage();
  const devices = useStore(boot.stores.devices).filter((r) => !r.isSelf);
  const qs = useStore(quickShareSession);
  // Whoever joined this device's code can be chosen like any device while the share lasts.
  const rows = qs?.sending && !devices.some((r) => r.key === qs.peer) ? [quickShareRow(qs.peer), ...devices] : devices;
  const [filter, setFilter] = useState<(typeof RECIPIENT_FILTERS)[number]>("All");
  const [search, setSearch] = useState("");
  const [picked, setPicked] = useState<string[] | null>(null);
  const [error, setError] = useState<SendFailure | null>(null);
  const [lastPaths, setLastPaths] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const hold = useRef<number | null>(null);
  const held = useRef(false);
  useEffect(() => () => parkedSend.set(null), []);
  const q = search.trim().toLowerCase();
  const shown = rows.filter(
    (r) =>
      (filter === "All" || (filter === "My devices" ? r.mine : r.kind === "friend" || r.kind === "friend-device")) &&
      (q === "" || r.name.toLowerCase().includes(q) || r.status.toLowerCase().includes(q)),
  );
  const choose = async (chosen: DeviceRow[]) => {
    sendTargets.set(chosen);
    const pending = boot.stores.transfers.get().pendingShare;
    const parked = parkedSend.get() ?? (pending.length > 0 ? { paths: pending } : null);
    if (!parked) {
      router.replace("/transfer/compose");
      return;
    }
    const send: SendOne = parked.send ?? ((t) => boot.backend.actions.sendFiles(t, parked.paths));
    setBusy(true);
    setError(null);
    setLastPaths(parked.paths);
    try {
      const err = await runSendFlow(boot, router, chosen, send);
      if (err) setError(err);
    } finally {
      setBusy(false);
    }
  };
  const down = (row: DeviceRow) => {
    held.current = false;
    hold.current = window.setTimeout(() => {
      held.current = true;
      setPicked((p) => (p ?? []).includes(row.key) ? p : [...(p ?? []), row.key]);
    }, HOLD_MS);
  };
  const up = () => {
    if (hold.current !== null) window.clearTimeout(hold.current);
    hold.current = null;
  };
  const tap = (row: DeviceRow) => {
    if (held.current) return;
    if (picked) setPicked((p) => (p!.includes(row.key) ? p!.filter((k) => k !== row.key) : [...p!, row.key]));
    else void choose([row]);
  };
  return (
    <div class="screen" data-screen="recipient">
      <Head caption="SEND TO" title="Choose recipient" />
      <div class="caption">TAP TO SEND · HOLD TO PICK SEVERAL</div>
      <Pills options={RECIPIENT_FILTERS} value={filter} onChange={setFilter} />
      <input class="field search" placeholder="Search devices and friends…" value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
      {busy ? <Waiting targets={sendTargets.get()} quickSharePeer={quickShareSession.get()?.peer ?? null} /> : null}
      {error ? <ErrorNote text={error.text} /> : null}
      {error && lastPaths.length > 0 ? <MailboxRemedyFor error={error} paths={lastPaths} /> : null}
      <div class="list" data-list="recipients">
        {shown.length === 0 ? (
          <div class="empty">
            <div class="title">No matches</div>
            <p class="note">Try a different filter or search term.</p>
          </div>
        ) : (
          shown.map((r) => (
            <button
              key={r.key}
              class={`list-row ${picked?.includes(r.key) ? "selected" : ""}`}
              data-key={r.key}
              disabled={busy}
              onPointerDown={() => down(r)}
              onPointerUp={up}
              onPointerLeave={up}
              onClick={() => tap(r)}
            >
              <FormIcon form={r.form} colour="#9ca3af" />
              <span class="grow">
                <span class="name">{r.name}</span>
                <span class="sub">{r.status}</span>
              </span>
              {r.mine ? <span class="caption">YOU</span> : <Dot on={r.online} />}
            </button>
          ))
        )}
      </div>
      {picked ? (
        <div class="row">
          <button class="btn primary" disabled={picked.length === 0 || busy} onClick={() => void choose(rows.filter((r) => picked.includes(r.key)))}>
            Continue with {picked.length}
          </button>
          <button class="btn ghost" onClick={() => setPicked(null)}>
            Cancel
          </button>
        </div>
      ) : null}
    </div>
  );
}

const IMAGE = new Set(["png", "jpg", "jpeg", "gif", "heic", "webp"]);
const AUDIO = new Set(["mp3", "m4a", "wav"]);
const CODE = new Set(["ts", "tsx", "js", "json", "log", "sh"]);
export function fileKind(name: string): "pdf" | "image" | "audio" | "code" | "document" {
  const ext = (name.split(".").pop() ?? "").toLowerCase();
  if (ext === "pdf") return "pdf";
  if (IMAGE.has(ext)) return "image";
  if (AUDIO.has(ext)) return "audio";
  return CODE.has(ext) ? "code" : "document";
}

export const QUICK_SHARE_SENDING = "Sending to their device — they are connected and waiting for it.";

/** The status line: the quick-share peer's, or who the send goes to. */
function sendingLine(targets: DeviceRow[], quickSharePeer: string | null): string {
  if (targets.length === 1 && quickSharePeer !== null && targets[0].deviceId === quickSharePeer) return QUICK_SHARE_SENDING;
  return targets.length === 0 ? "" : `Sending to ${targets[0].name}${targets.length > 1 ? ` +${targets.length - 1} more` : ""}`;
}

/** What the waiting card says: only a quick-share peer is known to be there and waiting. */
export function waitingLine(targets: DeviceRow[], quickSharePeer: string | null): string {
  if (targets.length === 1 && quickSharePeer !== null && targets[0].deviceId === quickSharePeer) return QUICK_SHARE_SENDING;
  return targets.length === 1
    ? `Waiting for ${targets[0].name} to accept. Nothing is sent until they do.`
    : "Waiting for them to accept. Nothing is sent until they do.";
}

/** While the send is opening and the other side decides: who it goes to, and that it waits for them. */
function Waiting({ targets, quickSharePeer }: { targets: DeviceRow[]; quickSharePeer: string | null }) {
  return (
    <div class="card waiting-card" data-waiting role="status">
      <span class="spinner" aria-hidden="true" />
      <span class="grow">
        <span class="title">{targetLine(targets)}</span>
        <p class="note">{waitingLine(targets, quickSharePeer)}</p>
      </span>
    </div>
  );
}

type MailboxTo = { kind: "friend"; account: string } | { kind: "device"; deviceId: string; name: string };

/** The mailbox remedy a failure offers, if any. */
function MailboxRemedyFor({ error, paths }: { error: SendFailure; paths: string[] }) {
  if (error.mailboxAccount) return <MailboxRemedy to={{ kind: "friend", account: error.mailboxAccount }} paths={paths} />;
  if (error.mailboxDevice) return <MailboxRemedy to={{ kind: "device", ...error.mailboxDevice }} paths={paths} />;
  return null;
}

/** The mailbox remedy: the last send's files left sealed for that friend, or for that own device. */
function MailboxRemedy({ to, paths }: { to: MailboxTo; paths: string[] }) {
  const { boot, router } = usePage();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Files already left for the device: a retry after a failure part-way does not leave them twice.
  const left = useRef(new Set<string>());
  const leave = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const a = boot.backend.actions;
      if (to.kind === "friend") await a.sendViaMailbox(to.account, paths);
      else
        for (const p of paths) {
          if (left.current.has(p)) continue;
          await a.sendToDeviceViaMailbox(to.deviceId, [p]);
          left.current.add(p);
        }
      await notify("Left in the mailbox", "It stays sealed on the server until that device claims it.");
      router.back();
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card" data-remedy="mailbox">
      <div class="caption">{to.kind === "friend" ? "ENCRYPTED FOR THEM ONLY · THE SERVER CANNOT READ IT" : "ENCRYPTED FOR THAT DEVICE ONLY · ONE PARKED ITEM PER FILE"}</div>
      <button class="btn" data-action="mailbox" disabled={busy} onClick={() => void leave()}>
        {busy ? <span class="spinner" /> : null}
        {to.kind === "friend" ? "Send to their mailbox" : `Leave it in ${to.name}'s mailbox`}
      </button>
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

/** The shared panel above each content screen: the waiting state, or the failure in words with its remedy. */
function FlowPanel({ busy, error, paths }: { busy: boolean; error: SendFailure | null; paths: string[] | null }) {
  const targets = useStore(sendTargets);
  const qs = useStore(quickShareSession);
  if (busy && targets.length > 0) return <Waiting targets={targets} quickSharePeer={qs?.peer ?? null} />;
  if (!error) return null;
  return (
    <>
      <ErrorNote text={error.text} />
      {/* Texts staged on the fly have no paths to leave. */}
      {paths && paths.length > 0 ? <MailboxRemedyFor error={error} paths={paths} /> : null}
    </>
  );
}

function useSendFlow() {
  const { boot, router } = usePage();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<SendFailure | null>(null);
  const [lastPaths, setLastPaths] = useState<string[] | null>(null);
  const run = async (paths: string[] | null, send: SendOne) => {
    const targets = sendTargets.get();
    if (targets.length === 0) {
      // The send itself is parked, so a text typed first goes once a recipient is chosen.
      parkedSend.set({ paths: paths ?? [], send });
      if (paths) await boot.backend.actions.parkShare(paths);
      router.replace("/transfer/recipient");
      return;
    }
    setBusy(true);
    setError(null);
    setLastPaths(paths);
    try {
      setError(await runSendFlow(boot, router, targets, send));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, lastPaths, run };
}

function Files() {
  const { boot, router } = usePage();
  const targets = useStore(sendTargets);
  const qs = useStore(quickShareSession);
  const [files, setFiles] = useState<{ path: string; name: string; size: number; on: boolean }[] | null>(null);
  const flow = useSendFlow();
  useEffect(() => {
    boot.backend.actions.pickFiles().then(
      (list: { path: string; name: string; size: number }[]) => {
        if (list.length === 0) router.back();
        else setFiles(list.map((f) => ({ ...f, on: true })));
      },
      (e: unknown) => {
        boot.report("pickFiles", e);
        router.back();
      },
    );
  }, []);
  const chosen = (files ?? []).filter((f) => f.on);
  return (
    <div class="screen" data-screen="files">
      <Head title="Send files" />
      {targets.length > 0 ? <p data-sending>{sendingLine(targets, qs?.peer ?? null)}</p> : null}
      <FlowPanel busy={flow.busy} error={flow.error} paths={flow.lastPaths} />
      <EndQuickShareRow />
      <div class="list" data-list="files">
        {(files ?? []).map((f, i) => (
          <label class="list-row" key={f.path}>
            <span class="badge">{fileKind(f.name).toUpperCase()}</span>
            <span class="grow">
              <span class="name">{f.name}</span>
              <span class="sub">{formatSize(f.size)} · just picked</span>
            </span>
            <input type="checkbox" checked={f.on} onChange={() => setFiles((l) => l!.map((x, j) => (j === i ? { ...x, on: !x.on } : x)))} />
          </label>
        ))}
        {files ? <div class="caption empty">END OF RESULTS</div> : null}
      </div>
      <div class="row">
        <button
          class="btn primary"
          data-action="send"
          disabled={chosen.length === 0 || flow.busy}
          onClick={() => {
            const paths = chosen.map((f) => f.path);
            void flow.run(paths, (t) => boot.backend.actions.sendFiles(t, paths));
          }}
        >
          Send {chosen.length}
        </button>
        <button class="btn ghost" onClick={() => router.back()}>
          Close
        </button>
      </div>
    </div>
  );
}

export const TEXT_LIMIT = 2000;

function QuickText() {
  const { boot, router } = usePage();
  const [text, setText] = useState("");
  const flow = useSendFlow();
  const n = text.length;
  const colour = n > 1980 ? "danger" : n > 1800 ? "secondary" : "";
  return (
    <div class="screen" data-screen="text">
      <Head title="Send quick text" />
      <FlowPanel busy={flow.busy} error={flow.error} paths={flow.lastPaths} />
      <textarea
        class="field"
        placeholder="Type or paste your message…"
        maxLength={TEXT_LIMIT}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value.slice(0, TEXT_LIMIT))}
      />
      <div class={`caption counter ${colour}`}>
        {n}/{TEXT_LIMIT}
      </div>
      <div class="row">
        <button class="btn primary" disabled={text.trim() === "" || flow.busy} onClick={() => void flow.run(null, (t) => boot.backend.actions.sendText(t, text))}>
          Send
        </button>
        <button class="btn ghost" onClick={() => router.back()}>
          Close
        </button>
      </div>
      <div class="caption foot">END-TO-END ENCRYPTED · NO PREVIEW SENT TO SERVERS</div>
    </div>
  );
}

export const NOTE_LIMIT = 240;

/** A link and its note as one text: the trimmed link, a blank line, the trimmed note. */
export function linkText(url: string, note: string): string {
  const n = note.trim();
  return n === "" ? url.trim() : `${url.trim()}\n\n${n}`;
}

function hostOf(url: string): string | null {
  try {
    return new URL(url.trim()).host || null;
  } catch {
    return null;
  }
}

function LinkScreen() {
  const { boot, router } = usePage();
  const settings = useStore(boot.stores.settings);
  const [url, setUrl] = useState("");
  const [note, setNote] = useState("");
  const flow = useSendFlow();
  return (
    <div class="screen" data-screen="link">
      <Head title="Send link" />
      <FlowPanel busy={flow.busy} error={flow.error} paths={flow.lastPaths} />
      <div class="row">
        <input class="field grow" placeholder="https://" aria-label="Link" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        {settings.caps.pasteText && !commandBuilt("clipboard_read_text") ? (
          <Unavailable label="Paste" reason={NOT_BUILT_REASON} />
        ) : settings.caps.pasteText ? (
          <button
            class="btn"
            onClick={() =>
              void boot.call("clipboard_read_text").then(
                (t: unknown) => typeof t === "string" && setUrl(t.trim()),
                (e: unknown) => boot.report("clipboard_read_text", e),
              )
            }
          >
            Paste
          </button>
        ) : null}
      </div>
      {url.trim() !== "" ? (
        <div class="card">
          <div class="title">{hostOf(url) ?? "Untitled link"}</div>
          <div class="sub mono">{url.trim()}</div>
        </div>
      ) : null}
      <textarea
        class="field"
        placeholder="Add a note (optional)"
        maxLength={NOTE_LIMIT}
        value={note}
        onInput={(e) => setNote((e.target as HTMLTextAreaElement).value.slice(0, NOTE_LIMIT))}
      />
      <div class="row">
        <button class="btn primary" disabled={url.trim() === "" || flow.busy} onClick={() => void flow.run(null, (t) => boot.backend.actions.sendText(t, linkText(url, note)))}>
          Send
        </button>
        <button class="btn ghost" onClick={() => router.back()}>
          Close
        </button>
      </div>
      <div class="caption foot">END-TO-END ENCRYPTED · NO PREVIEW SENT TO SERVERS</div>
    </div>
  );
}

/** The chosen clips' texts in list order: each read in full when it can be
 * (`read`), else, and when the read fails, its preview. */
export async function clipsText(rows: readonly ClipRow[], chosen: ReadonlySet<string>, read: ((key: string) => Promise<string>) | null): Promise<string> {
  const texts: string[] = [];
  for (const r of rows) {
    if (!chosen.has(r.key)) continue;
    let text = r.content;
    if (read) {
      try {
        text = await read(r.key);
      } catch {
        text = r.content;
      }
    }
    texts.push(text);
  }
  return texts.join("\n\n");
}

function ClipboardSend() {
  const { boot, router } = usePage();
  const clip = useStore(boot.stores.clipboard);
  const devices = useStore(boot.stores.devices);
  const settings = useStore(boot.stores.settings);
  const targets = useStore(sendTargets);
  const qs = useStore(quickShareSession);
  const rows = clipRows(clip.history, devices).filter((r) => r.kind === "text");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [reading, setReading] = useState(false);
  const flow = useSendFlow();
  const picked = rows.filter((r) => chosen.has(r.key));
  const toggle = (key: string) =>
    setChosen((c) => {
      const next = new Set(c);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const send = async () => {
    setReading(true);
    try {
      const a = boot.backend.actions;
      const text = await clipsText(rows, chosen, settings.caps.clipTextRead ? (k) => a.readClipText(k) : null);
      await flow.run(null, (t) => a.sendText(t, text));
    } finally {
      setReading(false);
    }
  };
  return (
    <div class="screen" data-screen="clipboard-send">
      <Head title="Send clipboard" />
      {targets.length > 0 ? <p data-sending>{sendingLine(targets, qs?.peer ?? null)}</p> : null}
      <FlowPanel busy={flow.busy} error={flow.error} paths={flow.lastPaths} />
      <div class="list" data-list="clips">
        {rows.length === 0 ? (
          <div class="caption empty">NO TEXT CLIPS YET</div>
        ) : (
          rows.map((r) => (
            <label class="list-row" key={r.key} data-clip={r.key}>
              <span class="grow">
                <span class="caption">
                  FROM {r.source.toUpperCase()} · {relativeTime(r.at, Date.now()).toUpperCase()}
                </span>
                <span class={`clip-content ${r.mono ? "mono" : ""}`}>{r.content}</span>
              </span>
              <input type="checkbox" checked={chosen.has(r.key)} onChange={() => toggle(r.key)} />
            </label>
          ))
        )}
      </div>
      <div class="row">
        <button class="btn primary" data-action="send" disabled={picked.length === 0 || flow.busy || reading} onClick={() => void send()}>
          Send {picked.length}
        </button>
        <button class="btn ghost" onClick={() => router.back()}>
          Close
        </button>
      </div>
      <div class="caption foot">END-TO-END ENCRYPTED · NO PREVIEW SENT TO SERVERS</div>
    </div>
  );
}

registerScreen("/transfer/compose", Compose);
registerScreen("/transfer/clipboard", ClipboardSend);
registerScreen("/transfer/link", LinkScreen);
registerScreen("/transfer/recipient", Recipient);
registerScreen("/transfer/files", Files);
registerScreen("/transfer/text", QuickText);
