// The account's Devices screen of the settings tab.
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen, screenBuilt } from "../../ui/registry";
import { Avatar, Dot, Head, Section } from "../common";

function Devices() {
  const { boot, router } = usePage();
  const rows = useStore(boot.stores.devices);
  const own = rows.filter((r) => r.kind === "own");
  const self = own.find((r) => r.isSelf);
  const others = own.filter((r) => !r.isSelf);
  const open = (key: string) => router.push({ pathname: "/devices/detail", params: { key } });
  return (
    <div class="screen" data-screen="settings-devices">
      <Head title="Devices" caption={`SIGNED IN ON ${own.length} DEVICE${own.length === 1 ? "" : "S"}`} />
      <Section title="THIS DEVICE">
        {self ? (
          <button class="list-row" data-row="self" onClick={() => open(self.key)}>
            <Avatar row={self} />
            <span class="grow">
              <span class="name">{self.name}</span>
              <span class="sub">YOU · {self.status}</span>
            </span>
          </button>
        ) : null}
      </Section>
      <Section title="OTHER SIGNED-IN DEVICES">
        <div class="list" data-list="own-devices">
          {others.map((r) => (
            <button class="list-row" key={r.key} onClick={() => open(r.key)}>
              <Avatar row={r} />
              <span class="grow">
                <span class="name">{r.name}</span>
                <span class="sub">
                  <Dot on={r.online} /> {r.status}
                </span>
              </span>
            </button>
          ))}
        </div>
      </Section>
      <Section title="ACTIONS">
        <button class="list-row" data-action="add-device" onClick={() => router.push("/devices/pair")}>
          <span class="name">Add a device to your account</span>
        </button>
        {screenBuilt("/devices/nearby") ? (
          <button class="list-row" data-action="nearby" onClick={() => router.push("/devices/nearby")}>
            <span class="name">Nearby devices (not on your account)</span>
          </button>
        ) : null}
        <p class="note">To remove a device, open it above and choose Remove from account.</p>
      </Section>
    </div>
  );
}

registerScreen("/settings/devices", Devices);
