// The banner shown while the firewall blocks discovery, with its buttons.
import { useState } from "preact/hooks";
import { usePage, useStore } from "../../ui/hooks";
import { registerFirewallBanner } from "../../ui/registry";
import { Button, ErrorNote, useBusy } from "../../ui/helpers";

function FirewallBanner() {
  const { boot } = usePage();
  const fw = useStore(boot.stores.settings).firewall;
  const busy = useBusy();
  const [answer, setAnswer] = useState<string | null>(null);
  if (!fw) return null;
  const kind = typeof fw.kind === "string" && fw.kind !== "" && fw.kind !== "none" ? ` (${fw.kind})` : "";
  const ports = Array.isArray(fw.ports) ? fw.ports.join(", ") : String(fw.ports ?? "");
  const line = fw.state === "needs_fix"
    ? `Your firewall${kind} is blocking discovery — ${ports} must be allowed inbound on your local network`
    : `Discovery may be blocked by your firewall${kind} — ${ports} must be allowed inbound on your local network`;
  const a = boot.backend.actions;
  return (
    <div class="banner firewall" role="status" data-banner="firewall">
      <span class="tag">FIREWALL</span>
      <span>{line}</span>
      <Button busy={busy} k="open-ports" onPress={async () => setAnswer(String(await a.firewallOpenPorts()))}>
        {busy.busyKey === "open-ports" ? "Waiting for your password…" : "Allow (asks for your admin password)"}
      </Button>
      <Button busy={busy} k="firewall-settings" variant="ghost" onPress={() => a.openFirewallSettings()}>
        Open firewall settings
      </Button>
      {answer ? <pre class="note" data-result="firewall">{answer}</pre> : null}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

registerFirewallBanner(FirewallBanner);
