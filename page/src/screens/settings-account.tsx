// The settings tab's account part and its Devices screen.
import { usePage, useStore } from "../ui/hooks";
import { registerScreen, screenBuilt } from "../ui/registry";
import { Avatar, Dot, Head, Section } from "./common";
import { signOutEverywhere, signOutHere } from "./signout";

function Settings() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const rows = useStore(boot.stores.devices);
  const self = rows.find((r) => r.isSelf);
  const name = account.displayName || self?.name || "This device";
  const line = !account.hasAccount ? "Guest" : account.email ?? account.handle ?? "No email claimed";
  return (
    <div class="screen" data-screen="settings">
      <Head title="Settings" />
      <button class="list-row" data-action="profile" onClick={() => router.push("/profile")}>
        <Avatar row={{ avatar: account.avatar ?? undefined, form: "generic", os: "linux", name, kind: "friend" }} />
        <span class="grow">
          <span class="name">{name}</span>
          <span class="sub">{line}</span>
        </span>
      </button>
      <Section title="ACCOUNT">
        {!account.hasAccount ? (
          <>
            <button class="list-row" data-action="create-account" onClick={() => router.push("/auth/signin")}>
              <span class="name">Create an account</span>
            </button>
            <button class="list-row" data-action="existing" onClick={() => router.push("/auth/existing")}>
              <span class="name">I already have an account</span>
            </button>
          </>
        ) : (
          <>
            <button class="list-row" data-action="devices" onClick={() => router.push("/settings/devices")}>
              <span class="name">Devices</span>
            </button>
            <button class="list-row" data-action="friends" onClick={() => router.push("/settings/friends")}>
              <span class="name">Friends</span>
            </button>
          </>
        )}
      </Section>
      {account.hasAccount ? (
        <Section title="PRIVACY">
          <button class="list-row" data-action="security" onClick={() => router.push("/settings/security")}>
            <span class="name">Security &amp; privacy</span>
          </button>
        </Section>
      ) : null}
      <div class="brand-big">Pellun</div>
      {account.hasAccount ? (
        <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
          Sign out of this device
        </button>
      ) : null}
    </div>
  );
}

// Only the account's rows of the security screen so far.
function Security() {
  const { boot, router } = usePage();
  const settings = useStore(boot.stores.settings);
  return (
    <div class="screen" data-screen="security">
      <Head title="Security & privacy" caption="ZERO-KNOWLEDGE BY DEFAULT" />
      <Section title="ENCRYPTION">
        <button class="list-row" data-action="recovery-phrase" onClick={() => router.push("/settings/recovery-phrase")}>
          <span class="name">Recovery phrase</span>
          <span class="sub">Back up this device's keys</span>
        </button>
      </Section>
      <Section title="DANGER ZONE">
        {settings.caps.signOutEverywhere ? (
          <>
            <button class="btn ghost" data-action="sign-out-everywhere" onClick={() => void signOutEverywhere(boot, router)}>
              Sign out everywhere
            </button>
            <p class="note">Signs every device of the account out. To remove only one, use the Devices screen.</p>
          </>
        ) : (
          <>
            <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
              Sign out of this device
            </button>
            <p class="note">Your other devices stay linked. Remove them one at a time from the Devices screen.</p>
          </>
        )}
      </Section>
    </div>
  );
}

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

registerScreen("/(tabs)/settings", Settings);
registerScreen("/settings/devices", Devices);
registerScreen("/settings/security", Security);
