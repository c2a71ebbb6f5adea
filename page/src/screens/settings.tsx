// The Settings tab, the way into its screens (under settings/, one file each):
// the local settings of this device, its storage, permissions and firewall,
// diagnostics and the About screen. A guest sees only what a guest can do: the
// account-only rows are left out.
import { usePage, useStore } from "../ui/hooks";
import { registerScreen, screenBuilt } from "../ui/registry";
import { Avatar, Head, Section } from "./common";
import { signOutHere } from "./signout";
import { PAGE_VERSION, Row } from "./settings/shared";
// Each of the tab's screens registers itself.
import "./settings/devices";
import "./settings/security";
import "./settings/app-pin";
import "./settings/auto-delete";
import "./settings/auto-lock";
import "./settings/storage";
import "./settings/permissions";
import "./settings/firewall-banner";
import "./settings/diagnostics";
import "./settings/feedback";
import "./settings/about";
import "./settings/usage";
import "./settings/delete-account";
import "./settings/privacy";
import "./settings/terms";
import "./settings/open-source";

function Settings() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const settings = useStore(boot.stores.settings);
  const rows = useStore(boot.stores.devices);
  const self = rows.find((r) => r.isSelf);
  const name = account.displayName || self?.name || "This device";
  const line = !account.hasAccount ? "Guest" : account.email ?? account.handle ?? "No email claimed";
  const go = (p: string) => router.push(p);
  return (
    <div class="screen" data-screen="settings">
      <Head title="Settings" />
      <button class="list-row" data-action="profile" onClick={() => go("/profile")}>
        <Avatar row={{ avatar: account.avatar ?? undefined, form: "generic", os: "linux", name, kind: "friend" }} />
        <span class="grow">
          <span class="name">{name}</span>
          <span class="sub">{line}</span>
        </span>
      </button>
      <Section title="ACCOUNT">
        {!account.hasAccount ? (
          <>
            <Row action="create-account" name="Create an account" onPress={() => go("/auth/signin")} />
            <Row action="existing" name="I already have an account" onPress={() => go("/auth/existing")} />
          </>
        ) : (
          <>
            <Row action="devices" name="Devices" onPress={() => go("/settings/devices")} />
            {screenBuilt("/settings/friends") ? <Row action="friends" name="Friends" onPress={() => go("/settings/friends")} /> : null}
            {settings.caps.accountUsage && screenBuilt("/settings/usage") ? (
              <Row action="usage" name="Usage" onPress={() => go("/settings/usage")} />
            ) : null}
          </>
        )}
      </Section>
      <Section title="PRIVACY">
        <Row action="security" name="Security & privacy" onPress={() => go("/settings/security")} />
        <Row action="permissions" name="Permissions" onPress={() => go("/settings/permissions")} />
      </Section>
      <Section title="STORAGE">
        <Row action="storage" name="Local storage" onPress={() => go("/settings/storage")} />
      </Section>
      <Section title="SUPPORT">
        <Row action="about" name="About" onPress={() => go("/settings/about")} />
        <Row action="feedback" name="Report a problem" onPress={() => go("/settings/feedback")} />
        {screenBuilt("/legal/privacy") ? <Row action="legal" name="Legal" onPress={() => go("/legal/privacy")} /> : null}
      </Section>
      <div class="brand-big">Pellun</div>
      <div class="caption">VERSION {PAGE_VERSION}</div>
      {account.hasAccount ? (
        <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
          Sign out of this device
        </button>
      ) : null}
    </div>
  );
}

registerScreen("/(tabs)/settings", Settings);
