// The Local storage screen: received files, the transfer cache and the history.
import { useEffect, useState } from "preact/hooks";
import { formatSize } from "../../backend/transfers";
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { Button, confirmThen, ErrorNote, useBusy } from "../../ui/helpers";
import { Head, Section } from "../common";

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

registerScreen("/settings/storage", Storage);
