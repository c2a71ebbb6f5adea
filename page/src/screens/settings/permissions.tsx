// The Permissions screen: what the OS lets the app do, each row opening its setting.
import { useEffect, useState } from "preact/hooks";
import { textWithCode } from "../../errors/classify";
import { usePage } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { ErrorNote } from "../../ui/helpers";
import { Head } from "../common";

const PERMISSION_TEXTS: Record<string, [string, string]> = {
  "local-network": ["Local network", "Discover and transfer to devices on the same Wi-Fi."],
  bluetooth: ["Bluetooth", "Reach nearby devices when Wi-Fi is not shared. Control messages only, never your files."],
  notifications: ["Notifications", "The clipboard button and the tap target for files that arrive. Asked for when you turn clipboard sharing on."],
  camera: ["Camera", "Scan QR codes to add devices or friends."],
};
const STATUS_TEXT: Record<string, string> = { granted: "ALLOWED", limited: "LIMITED", denied: "DENIED", unknown: "Managed by your OS — open settings to check." };

function Permissions() {
  const { boot } = usePage();
  const a = boot.backend.actions;
  const [rows, setRows] = useState<{ key: string; status: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void a.permissionRows().then(setRows).catch((e: unknown) => setError(textWithCode(e))), []);
  const order = ["local-network", "bluetooth", "notifications", "camera"];
  const shown = (rows ?? []).filter((r) => PERMISSION_TEXTS[r.key]).sort((x, y) => order.indexOf(x.key) - order.indexOf(y.key));
  return (
    <div class="screen" data-screen="permissions-settings">
      <Head title="Permissions" />
      <p class="note">Pellun asks only for what it needs to move bits between your devices. You can change any of these in the system Settings app.</p>
      {rows !== null && shown.length === 0 ? <p class="note" data-empty>Nothing to manage on this OS — permissions are granted at install/run time.</p> : null}
      {shown.map((r) => (
        <button key={r.key} class="list-row" data-permission={r.key} onClick={() => void a.resolvePermission(r.key).catch((e: unknown) => setError(textWithCode(e)))}>
          <span class="grow">
            <span class="name">{PERMISSION_TEXTS[r.key][0]}</span>
            <span class="sub">{PERMISSION_TEXTS[r.key][1]}</span>
          </span>
          <span class="caption">{STATUS_TEXT[r.status] ?? r.status}</span>
        </button>
      ))}
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}

registerScreen("/settings/permissions", Permissions);
