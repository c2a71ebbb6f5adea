// The Diagnostics screen: the error journal, its recording level and its export.
import { useEffect, useState } from "preact/hooks";
import { exportText, journalEntries, type JournalEntry } from "../../backend/settings-actions";
import { textWithCode } from "../../errors/classify";
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { ErrorNote, showToast } from "../../ui/helpers";
import { Head, Section } from "../common";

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

registerScreen("/settings/diagnostics", Diagnostics);
