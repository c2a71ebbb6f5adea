// The open-source components the program is built on, with their licenses.
import { registerScreen } from "../../ui/registry";
import { Head } from "../common";

const COMPONENTS: [string, string, string][] = [
  ["preact", "10.29.8", "MIT"], ["qrcode-generator", "2.0.4", "MIT"], ["Chakra Petch", "5.3.0", "OFL-1.1"], ["Space Mono", "5.3.0", "OFL-1.1"],
  ["libsodium", "1.0", "ISC"], ["OpenSSL", "3", "Apache-2.0"], ["Boost", "1.81", "BSL-1.0"], ["nlohmann/json", "3.11", "MIT"],
  ["fmt", "9", "MIT"], ["spdlog", "1", "MIT"], ["GStreamer", "1", "LGPL-2.1"], ["libnice", "0.1", "LGPL-2.1"],
];

function OpenSource() {
  return (
    <div class="screen" data-screen="legal-oss">
      <Head title="Open source" caption={`${COMPONENTS.length} PACKAGES`} />
      <p class="note">Pellun is built on the work of many open-source projects. Their licenses are honored in full.</p>
      {COMPONENTS.map(([n, v, l]) => (
        <div class="list-row" key={n}>
          <span class="grow"><span class="name">{n}</span><span class="sub">{v}</span></span>
          <span class="caption">{l}</span>
        </div>
      ))}
      <p class="caption">WITH THANKS TO THE AUTHORS</p>
    </div>
  );
}

registerScreen("/legal/oss", OpenSource);
