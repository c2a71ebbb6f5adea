// The profile: avatar, display name, username claim and e-mail addresses;
// and the avatar picker the device screens share.
import { useEffect, useRef, useState } from "preact/hooks";
import { usernameError } from "../backend/account-actions";
import type { ActionError } from "../backend/backend";
import { textWithCode } from "../errors/classify";
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { Button, ErrorNote, Unavailable, useBusy } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { Avatar, Head, PRESET_COLOURS, Section } from "./common";
import { signOutHere } from "./signout";

export const CHECK_AFTER_MS = 500;
const valueOf = (e: Event) => (e.target as HTMLInputElement).value;
const digitsOnly = (v: string) => v.replace(/\D/g, "").slice(0, 6);

export interface AvatarChoice {
  preset(id: string): Promise<unknown>;
  photo(): Promise<unknown>;
  clear(): Promise<unknown>;
}

/** Presets, a photo, or none, for a device or the user. */
export function AvatarPicker({ name, choose, onClose }: { name: string; choose: AvatarChoice; onClose: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const run = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
      onClose();
    } catch (e) {
      setError(textWithCode(e));
    }
  };
  return (
    <div class="overlay" role="dialog" data-overlay="avatar-picker">
      <div class="sheet">
        <div class="caption">AVATAR</div>
        <h1>{name}</h1>
        <div class="presets row wrap">
          {Object.entries(PRESET_COLOURS).map(([id, colour]) => (
            <button key={id} class="avatar preset" data-preset={id} title={id} style={{ background: colour }} onClick={() => void run(() => choose.preset(id))}>
              {id[0].toUpperCase()}
            </button>
          ))}
        </div>
        <button class="btn" data-action="photo" onClick={() => void run(() => choose.photo())}>
          Choose photo
        </button>
        <p class="note">JPEG or PNG. It is shrunk to a 96×96 thumbnail before it is stored — everyone on your account sees it.</p>
        <div class="row">
          <button class="btn ghost" data-action="remove" onClick={() => void run(() => choose.clear())}>
            Remove
          </button>
          <button class="btn ghost" data-action="cancel" onClick={onClose}>
            Cancel
          </button>
        </div>
        {error ? <ErrorNote text={error} /> : null}
      </div>
    </div>
  );
}

type Availability = "" | "checking…" | "taken" | "available" | "couldn't check — you can still try";

function UsernameClaim({ onDone }: { onDone: () => void }) {
  const { boot } = usePage();
  const busy = useBusy();
  const [text, setText] = useState("");
  const [avail, setAvail] = useState<Availability>("");
  const seq = useRef(0);
  const rule = text === "" ? null : usernameError(text);
  useEffect(() => {
    const n = ++seq.current;
    setAvail("");
    if (text === "" || usernameError(text) !== null) return;
    const h = window.setTimeout(() => {
      setAvail("checking…");
      boot.backend.actions.resolveUser(text.trim().toLowerCase()).then(
        () => n === seq.current && setAvail("taken"),
        (e: ActionError) => n === seq.current && setAvail(e?.notFound ? "available" : "couldn't check — you can still try"),
      );
    }, CHECK_AFTER_MS);
    return () => window.clearTimeout(h);
  }, [text]);
  return (
    <div class="card" data-form="username">
      <div class="row">
        <span class="at">@</span>
        <input class="field grow" aria-label="Username" value={text} onInput={(e) => setText(valueOf(e))} />
      </div>
      {rule ? <p class="note danger" data-rule>{rule}</p> : avail ? <p class="caption" data-availability>{avail}</p> : null}
      <div class="row">
        <Button
          busy={busy}
          k="claim"
          variant="primary"
          disabled={text === "" || rule !== null}
          onPress={async () => {
            const wrong = usernameError(text);
            if (wrong) throw new Error(wrong);
            await boot.backend.actions.claimUsername(text.trim().toLowerCase());
            onDone();
          }}
        >
          {busy.busyKey === "claim" ? "Claiming…" : "Claim"}
        </Button>
        <button class="btn ghost" onClick={onDone}>
          Cancel
        </button>
      </div>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

/** A code sent to the primary address, asked for before a change. */
function CodeStep({ prompt, confirm, resend, onDone, label = "Confirm" }: { prompt: string; confirm(code: string): Promise<unknown>; resend(): Promise<unknown>; onDone(): void; label?: string }) {
  const busy = useBusy();
  const [code, setCode] = useState("");
  return (
    <div class="card" data-form="code">
      <p>{prompt}</p>
      <input class="field code" inputMode="numeric" aria-label="6-digit code" value={code} onInput={(e) => setCode(digitsOnly(valueOf(e)))} />
      <div class="row">
        <Button
          busy={busy}
          k="confirm"
          variant="primary"
          disabled={code.length !== 6}
          onPress={async () => {
            await confirm(code);
            onDone();
          }}
        >
          {label}
        </Button>
        <Button busy={busy} k="resend" variant="ghost" onPress={resend}>
          Resend
        </Button>
        <button class="btn ghost" onClick={onDone}>
          Cancel
        </button>
      </div>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

type EmailStep = { kind: "primary" | "remove"; address: string } | { kind: "add" } | { kind: "verify"; address: string } | null;

function Emails() {
  const { boot } = usePage();
  const account = useStore(boot.stores.account);
  const busy = useBusy();
  const [step, setStep] = useState<EmailStep>(null);
  const [address, setAddress] = useState("");
  const a = boot.backend.actions;
  const primary = account.primary ?? account.email ?? "";
  const done = () => setStep(null);
  return (
    <Section title="EMAIL">
      {account.emails.length === 0 ? <p class="note">No email claimed yet.</p> : null}
      {account.emails.map((e) => (
        <div class="list-row" key={e} data-email={e}>
          <span class="name grow">{e}</span>
          {e === primary ? <span class="caption">PRIMARY</span> : null}
          {e !== primary ? (
            <Button busy={busy} k={`primary-${e}`} variant="ghost" onPress={async () => (await a.requestChangePrimaryOtp(e), setStep({ kind: "primary", address: e }))}>
              Make primary
            </Button>
          ) : null}
          <Button busy={busy} k={`remove-${e}`} variant="ghost" onPress={async () => (await a.requestRemoveOtp(e), setStep({ kind: "remove", address: e }))}>
            Remove
          </Button>
        </div>
      ))}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      {step?.kind === "primary" ? (
        <CodeStep
          prompt={`To make ${step.address} your primary address, enter the 6-digit code we sent to ${primary}.`}
          confirm={(code) => a.setPrimary(step.address, code)}
          resend={() => a.requestChangePrimaryOtp(step.address)}
          onDone={done}
        />
      ) : step?.kind === "remove" ? (
        <CodeStep
          prompt={`To remove ${step.address}, enter the 6-digit code we sent to ${primary}.`}
          confirm={(code) => a.removeEmail(step.address, code)}
          resend={() => a.requestRemoveOtp(step.address)}
          onDone={done}
        />
      ) : step?.kind === "verify" ? (
        <CodeStep
          prompt={`We sent a 6-digit code to ${step.address}`}
          label="Verify"
          confirm={(code) => a.verifyOtp(step.address, code)}
          resend={() => a.claimEmail(step.address)}
          onDone={done}
        />
      ) : step?.kind === "add" ? (
        <div class="card" data-form="add-email">
          <input class="field" type="email" aria-label="Email address" placeholder="Email address" value={address} onInput={(e) => setAddress(valueOf(e))} />
          <div class="row">
            <Button
              busy={busy}
              k="send-code"
              variant="primary"
              disabled={!address.includes("@")}
              onPress={async () => {
                const to = address.trim();
                await a.claimEmail(to);
                setStep({ kind: "verify", address: to });
              }}
            >
              Send code
            </Button>
            <button class="btn ghost" onClick={done}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <button class="btn ghost" data-action="add-email" onClick={() => (setAddress(""), setStep({ kind: "add" }))}>
          + ADD EMAIL
        </button>
      )}
    </Section>
  );
}

function Profile() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const busy = useBusy();
  const [picking, setPicking] = useState(false);
  const [editingName, setEditingName] = useState<string | null>(null);
  const [claiming, setClaiming] = useState(false);
  const a = boot.backend.actions;
  const name = account.displayName || "This device";
  if (!account.hasAccount) return <GuestProfile name={name} />;
  return (
    <div class="screen" data-screen="profile">
      <Head title="Profile" caption={account.hasAccount ? "YOUR ACCOUNT" : "THIS DEVICE"} />
      <div class="row">
        <Avatar row={{ avatar: account.avatar ?? undefined, form: "generic", os: "linux", name, kind: "friend" }} size={64} />
        <button class="btn ghost" data-action="change-avatar" onClick={() => setPicking(true)}>
          CHANGE
        </button>
      </div>
      {picking ? (
        <AvatarPicker name={name} choose={{ preset: (id) => a.setUserAvatarPreset(id), photo: () => a.setUserAvatarPhoto(), clear: () => a.clearUserAvatar() }} onClose={() => setPicking(false)} />
      ) : null}
      <Section title="IDENTITY">
        <div class="kv" data-field="display-name">
          <span class="k">Display name</span>
          {editingName === null ? (
            <>
              <span>{account.displayName}</span>
              {commandBuilt("set_device_display_name") ? (
                <button class="btn ghost" data-action="edit-name" onClick={() => setEditingName(account.displayName)}>
                  Edit
                </button>
              ) : (
                <Unavailable label="Edit" reason={NOT_BUILT_REASON} />
              )}
            </>
          ) : (
            <form
              class="row"
              onSubmit={(e) => {
                e.preventDefault();
                void busy.run("save-name", async () => {
                  const next = editingName.trim();
                  if (next !== "" && next !== account.displayName) await a.setDisplayName(next);
                  setEditingName(null);
                });
              }}
            >
              <input class="field grow" aria-label="Display name" value={editingName} onInput={(e) => setEditingName(valueOf(e))} />
              <button class="btn primary" type="submit">
                Save
              </button>
            </form>
          )}
        </div>
        <div class="kv" data-field="handle">
          <span class="k">Pellun handle</span>
          <span>{account.handle ?? "Not set"}</span>
          {claiming ? null : (
            <button class="btn ghost" data-action="edit-handle" onClick={() => setClaiming(true)}>
              Edit
            </button>
          )}
        </div>
        {claiming ? <UsernameClaim onDone={() => setClaiming(false)} /> : null}
        {busy.error ? <ErrorNote text={busy.error} /> : null}
      </Section>
      <Emails />
      <Section title="VERIFICATION">
        {account.emails.length > 0 ? (
          <>
            <div class="title">Email verified</div>
            <p class="note">Verified via 6-digit code. Adding an address verifies it the same way, and removing one needs a code sent to your primary address.</p>
          </>
        ) : (
          <>
            <div class="title">No email claimed</div>
            <p class="note">Claim an email so people can find you by address. You will get a 6-digit code.</p>
          </>
        )}
      </Section>
      <Section title="ACCOUNT">
        <button class="btn ghost" data-action="sign-out" onClick={() => void signOutHere(boot, router)}>
          Sign out of this device
        </button>
      </Section>
    </div>
  );
}

/** A guest has no account to rename, claim or sign out of: its profile
 * offers only the ways onto one, and nothing that erases its keys. */
function GuestProfile({ name }: { name: string }) {
  const { router } = usePage();
  return (
    <div class="screen" data-screen="profile" data-mode="guest">
      <Head title="Profile" caption="THIS DEVICE" />
      <div class="row">
        <Avatar row={{ form: "generic", os: "linux", name, kind: "friend" }} size={64} />
        <span class="name">{name}</span>
      </div>
      <p class="note">Quick share and transfers with nearby devices. Everything else needs an email and a username.</p>
      <Section title="ACCOUNT">
        <button class="list-row" data-action="create-account" onClick={() => router.push("/auth/signin")}>
          <span class="name">Create an account</span>
        </button>
        <button class="list-row" data-action="existing" onClick={() => router.push("/auth/existing")}>
          <span class="name">I already have an account</span>
        </button>
      </Section>
    </div>
  );
}

registerScreen("/profile", Profile);
