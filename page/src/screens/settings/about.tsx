// The About screen: links, build info and, after seven taps, the way to Diagnostics.
import { useEffect, useState } from "preact/hooks";
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { Head, Section } from "../common";
import { PAGE_VERSION, Row } from "./shared";

function About() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const [core, setCore] = useState("—");
  const [taps, setTaps] = useState(0);
  useEffect(() => void boot.call("core_version").then((v) => setCore(typeof v === "string" ? v : "—")).catch(() => {}), []);
  return (
    <div class="screen" data-screen="about">
      <Head title="About" caption={`VERSION ${PAGE_VERSION}`} />
      <button class="brand-big plain" data-action="brand" onClick={() => setTaps((n) => n + 1)}>Pellun</button>
      <p class="note">Encrypted file &amp; clipboard transfer. Direct between your devices.</p>
      {taps >= 7 ? (
        <Section title="DEVELOPER">
          <Row action="diagnostics" name="Diagnostics" onPress={() => router.push("/settings/diagnostics")} />
        </Section>
      ) : null}
      <Section title="LINKS">
        <Row action="website" name="Website" onPress={() => void boot.backend.actions.openExternal("https://pellun.app").catch(() => {})} />
        <Row action="privacy" name="Privacy policy" onPress={() => router.push("/legal/privacy")} />
        <Row action="terms" name="Terms of service" onPress={() => router.push("/legal/terms")} />
        <Row action="oss" name="Open source licenses" onPress={() => router.push("/legal/oss")} />
      </Section>
      <Section title="BUILD INFO">
        <div class="card"><span class="caption">VERSION</span> <span>{PAGE_VERSION}</span></div>
        <div class="card"><span class="caption">CORE</span> <span data-value="core">{core}</span></div>
        <div class="card"><span class="caption">ENVIRONMENT</span> <span>RELEASE</span></div>
        <div class="card"><span class="caption">RUNTIME</span> <span>WebKitGTK</span></div>
        <div class="card"><span class="caption">SERVER</span> <span>{account.serverHost} · {account.serverConnected ? "CONNECTED" : "OFFLINE"}</span></div>
      </Section>
      <Section title="ACKNOWLEDGMENTS">
        <p class="note">Built on open-source work; see Open source licenses.</p>
      </Section>
    </div>
  );
}

registerScreen("/settings/about", About);
