// Asking before this device leaves its Wi-Fi for a direct link to a peer.
import { ErrorNote } from "../ui/helpers";
import { useEffect, useState } from "preact/hooks";
import type { FeedEvent } from "../backend/feed";
import { textWithCode } from "../errors/classify";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay } from "../ui/registry";

export const CONSENT_LIFETIME_MS = 30000;

export interface ConsentRequest {
  sessionId: string;
  peerDeviceId: string;
  at: number;
}

/** The queue after a request arrives (one per session) and stale ones are dropped. */
export function queueConsent(q: ConsentRequest[], ev: FeedEvent | null, now: number): ConsentRequest[] {
  let next = q.filter((r) => now - r.at < CONSENT_LIFETIME_MS);
  const id = ev ? String(ev.sessionId ?? "") : "";
  if (ev && id !== "" && !next.some((r) => r.sessionId === id)) next = [...next, { sessionId: id, peerDeviceId: String(ev.peerDeviceId ?? ""), at: now }];
  return next.length === q.length && next.every((r, i) => r === q[i]) ? q : next;
}

function PeerWifiConsent() {
  const { boot } = usePage();
  const devices = useStore(boot.stores.devices);
  const [queue, setQueue] = useState<ConsentRequest[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type === "peer-wifi-consent") setQueue((q) => queueConsent(q, ev, Date.now()));
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    const tick = window.setInterval(() => setQueue((q) => queueConsent(q, null, Date.now())), 1000);
    return () => {
      gone = true;
      off?.();
      window.clearInterval(tick);
    };
  }, [boot]);
  const req = queue[0];
  if (!req) return null;
  const name = devices.find((d) => d.deviceId !== "" && d.deviceId === req.peerDeviceId)?.name ?? `device ${req.peerDeviceId.slice(0, 8)}`;
  const answer = async (accept: boolean) => {
    setError(null);
    try {
      await boot.call("respond_peer_wifi_consent", { sessionId: req.sessionId, accept });
      setQueue((q) => q.filter((r) => r.sessionId !== req.sessionId));
    } catch (e) {
      setError(textWithCode(e));
    }
  };
  return (
    <div class="overlay" role="dialog" data-overlay="peer-wifi-consent">
      <div class="sheet">
        <h1>Connect directly to {name}?</h1>
        <p>This is the fastest way to send when there is no shared network. This device leaves your Wi-Fi until the transfer ends, then rejoins it.</p>
        <div class="row">
          <button class="btn primary" onClick={() => void answer(true)}>
            Connect
          </button>
          <button class="btn ghost" onClick={() => void answer(false)}>
            Stay on this Wi-Fi
          </button>
        </div>
        {error ? <ErrorNote text={error} /> : null}
        <p class="note">The transfer continues either way — staying put may just be slower.</p>
      </div>
    </div>
  );
}

registerOverlay("peer-wifi-consent", PeerWifiConsent);
