// The privacy policy.
import { registerScreen } from "../../ui/registry";
import { Legal } from "./shared";

const Privacy = () => (
  <Legal screen="legal-privacy" title="Privacy policy" lead="Pellun is end-to-end encrypted. We cannot read your transfers." end="END OF POLICY" sections={[
    ["Content of transfers", "Files and clipboard contents are encrypted on your device for the device that receives them; the server only ever carries sealed bytes it cannot open."],
    ["Your email address", "An address you add is kept to confirm it is yours and to send you codes; it is not shown to anyone who does not already know it."],
    ["What else the server holds", "Your account's public keys, your devices' certificates, your username if you claim one, your friend list and sealed items parked in your mailbox."],
    ["When something goes through the server", "A transfer that cannot go directly is relayed; the relay sees sizes and times, never contents."],
    ["Notifications", "A notification names only that something arrived, never what it is."],
    ["No analytics, no trackers", "The app sends no usage statistics and contains no advertising or tracking code."],
    ["On your device", "Keys, settings, history and the error journal stay on this device."],
    ["Deleting your account", "Deleting your account removes what the server holds for it."],
  ]} />
);

registerScreen("/legal/privacy", Privacy);
