// The account's Usage screen: what the server counted this month, lane by lane.
import { useEffect, useState } from "preact/hooks";
import { formatSize } from "../../backend/transfers";
import { textWithCode } from "../../errors/classify";
import { usePage } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { ErrorNote } from "../../ui/helpers";
import { Head } from "../common";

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

registerScreen("/settings/usage", Usage);
