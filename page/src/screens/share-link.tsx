// Putting files behind a public link with a one-time password.
import { ErrorNote } from "../ui/helpers";
import { useEffect, useState } from "preact/hooks";
import type { FeedEvent } from "../backend/feed";
import { formatSize } from "../backend/transfers";
import { textWithCode } from "../errors/classify";
import { usePage } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { Head } from "./common";

function ShareLink() {
  const { boot, router } = usePage();
  const a = boot.backend.actions;
  const [files, setFiles] = useState<{ path: string; name: string; size: number }[] | null>(null);
  const [sealing, setSealing] = useState<number | null | "started">(null);
  const [made, setMade] = useState<{ link: string; password: string } | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    a.pickFiles().then(
      (list: { path: string; name: string; size: number }[]) => (list.length === 0 ? router.back() : setFiles(list)),
      () => router.back(),
    );
    let off: (() => void) | null = null;
    let gone = false;
    void a
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type === "share-upload" && Number(ev.totalBytes) > 0) setSealing(Math.floor((Number(ev.sentBytes) / Number(ev.totalBytes)) * 100));
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  const create = async () => {
    if (!files) return;
    setSealing("started");
    setError(null);
    try {
      const r = await a.createShareLink(files.map((f) => f.path));
      setMade({ link: r.link, password: r.password });
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setSealing(null);
    }
  };
  return (
    <div class="screen" data-screen="share-link">
      <Head title="Public link" />
      <div class="list">
        {(files ?? []).map((f) => (
          <div class="kv" key={f.path}>
            <span>{f.name}</span>
            <span class="k">{formatSize(f.size)}</span>
          </div>
        ))}
      </div>
      <div class="caption">SEALED ON THIS DEVICE · THE SERVER NEVER SEES THE CONTENTS</div>
      {made ? (
        <div class="card">
          <div class="caption">ANYONE WITH BOTH CAN OPEN IT</div>
          <div class="mono" data-link>
            {made.link}
          </div>
          <div class="caption">ONE-TIME PASSWORD</div>
          <div class="mono" data-password>
            {made.password}
          </div>
          <button
            class="btn"
            onClick={() => void a.copyText(`${made.link}\nPassword: ${made.password}`).then(() => setCopied(true), (e: unknown) => setError(textWithCode(e)))}
          >
            {copied ? "Copied" : "Copy link & password"}
          </button>
          <div class="caption">THE PASSWORD IS SHOWN ONCE · IT IS STORED NOWHERE</div>
        </div>
      ) : (
        <button class="btn primary" disabled={!files || sealing !== null} onClick={() => void create()}>
          {sealing === null ? "Create" : sealing === "started" ? "Sealing…" : `Sealing… ${sealing}%`}
        </button>
      )}
      {error ? <ErrorNote text={error} /> : null}
      <button class="btn ghost" onClick={() => router.back()}>
        {made ? "Done" : "Close"}
      </button>
    </div>
  );
}

registerScreen("/transfer/share", ShareLink);
