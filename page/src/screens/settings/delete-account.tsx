// The Delete account screen: a code by email, then the typed word.
import { useState } from "preact/hooks";
import { setAccountDeletedHere } from "../../errors/notice";
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { Button, ErrorNote, useBusy } from "../../ui/helpers";
import { Head, Section } from "../common";

/** The typed confirmation of a deletion: trimmed and upper-cased, it must be the word. */
export function deleteConfirmed(typed: string, code: string): boolean {
  return typed.trim().toUpperCase() === "DELETE" && /^\d{6}$/.test(code);
}

function DeleteAccount() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const a = boot.backend.actions;
  const busy = useBusy();
  const [sent, setSent] = useState(false);
  const [code, setCode] = useState("");
  const [typed, setTyped] = useState("");
  return (
    <div class="screen" data-screen="delete-account">
      <Head title="Delete account" caption="DANGER ZONE" />
      <p class="note">This deletes your account from the server: your account record, your email addresses, your username, your friend list and anything parked for you. It is irreversible.</p>
      <p class="note">It is not just this device. Every device signed in to this account loses access, and they are not asked first.</p>
      <p class="note">The account cannot be re-created afterwards — not with the same email, and not with your recovery phrase. Files you already received stay on your devices.</p>
      <p class="note">Deletion is not one atomic step on the server. If it fails part-way, your account can survive while files already parked for you do not — you will see an error, and nothing on this device is erased.</p>
      {!account.email ? (
        <p class="note" data-note="no-email">Deleting an account needs a verified email address, because the server confirms it with a code. Add one in your profile first.</p>
      ) : (
        <>
          <Section title="STEP 1 — GET THE CODE">
            <Button busy={busy} k="send-code" variant="ghost" onPress={async () => { await a.requestDeleteAccountOtp(account.email!); setSent(true); }}>
              {sent ? "Resend the code" : "Email me a code"}
            </Button>
            {sent ? <p class="note">Enter the 6-digit code we sent to {account.email}.</p> : null}
          </Section>
          <Section title="STEP 2 — CONFIRM">
            <input class="field" inputMode="numeric" maxLength={6} data-field="code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
            <p class="note">Then type DELETE to confirm you want the account destroyed.</p>
            <input class="field" data-field="confirm" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
            <Button busy={busy} k="delete" variant="primary" disabled={!deleteConfirmed(typed, code)} onPress={async () => {
              const receipt = await a.deleteAccount(code);
              setAccountDeletedHere(receipt);
              router.replace("/(tabs)");
            }}>
              {busy.busyKey === "delete" ? "Deleting…" : "Delete my account permanently"}
            </Button>
          </Section>
        </>
      )}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

registerScreen("/settings/delete-account", DeleteAccount);
