// The terms of service.
import { registerScreen } from "../../ui/registry";
import { Legal } from "./shared";

const Terms = () => (
  <Legal screen="legal-terms" title="Terms of service" end="END OF TERMS" sections={[
    ["1. Agreement", "By using Pellun you accept these terms."],
    ["2. The service", "Pellun moves files and clipboard contents between devices; the server relays what cannot go directly."],
    ["3. Your account and your keys", "Your keys live on your devices; keep your recovery phrase safe, nobody else can restore it."],
    ["4. Acceptable use", "Do not use the service to break the law or to harm others."],
    ["5. Availability", "The service is offered as it is, without a promise that it is always available."],
    ["6. Liability", "We are not liable for losses beyond what the law requires."],
    ["7. Changes", "These terms may change; the date above says when they last did."],
  ]} />
);

registerScreen("/legal/terms", Terms);
