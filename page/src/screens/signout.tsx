// Signing out (this device or everywhere), the recovery phrase screen, and
// the page-wide notices for a removed device and a deleted account.
import { useEffect, useState } from "preact/hooks";
import type { SignOutEverywhereResult } from "../backend/actions";
import type { Bootstrap } from "../backend/backend";
import { accountGone, clearAccountGone } from "../errors/notice";
import { Button, confirmThen, ErrorNote, notify, showToast, Unavailable, useBusy } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay, registerScreen } from "../ui/registry";
import type { Router } from "../ui/router";
import { textWithCode } from "../errors/classify";
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { Head } from "./common";
import { Words } from "./pairing";
import { FullSheet } from "./enroll";

export function recoveryParagraph(confirmed: boolean, others: number, held = true): string {
  // Whether the account's words were saved is known only where they were made.
  if (!held)
    return others > 0
      ? "This device never held the account's recovery phrase. If you saved it on the device that made it, those 12 words get you back in; otherwise link this device again from one of your other devices."
      : "This device never held the account's recovery phrase. If you saved it on the device that made it, those 12 words get you back in; without them this account cannot be recovered once you sign out.";
  if (confirmed) return "You can get back in with your 12-word recovery phrase.";
  if (others > 0) return "You have not saved a recovery phrase, so the only way back in is to link this device again from one of your other devices.";
  return "You have not saved a recovery phrase and no other device is linked. Once you sign out, this account cannot be recovered — not by you and not by us.";
}

const devicesText = (n: number) => `${n} device${n === 1 ? "" : "s"}`;

export function signOutHereText(confirmed: boolean, others: number, held = true): string {
  return [
    "This erases this device's account keys and everything Pellun stored locally. Received files stay on disk.",
    others > 0 ? `Your other ${others} ${others === 1 ? "device stays" : "devices stay"} signed in.` : "No other device is signed in to this account.",
    recoveryParagraph(confirmed, others, held),
  ].join("\n\n");
}

export function signOutEverywhereText(confirmed: boolean, all: number, held = true): string {
  return [
    `This signs out all ${devicesText(all)} on the account and erases this device's keys. Received files stay on disk.`,
    "A device that is offline right now may stay signed in — you will be told which.",
    recoveryParagraph(confirmed, 0, held),
  ].join("\n\n");
}

export function stillSignedInText(r: SignOutEverywhereResult): string {
  const n = r.notRevoked.length;
  return `${devicesText(n)} could not be signed out${r.detail ? `: ${r.detail}` : ""}. They stay signed in to this account, and this device can no longer remove them — the key that signs a removal has been erased. Sign in on another device to remove them.`;
}

/** The phrase's state here; a failed read counts as held, not confirmed. */
async function phraseState(boot: Bootstrap): Promise<{ confirmed: boolean; held: boolean }> {
  try {
    const s = await boot.backend.actions.recoveryPhraseStatus();
    return { confirmed: s.confirmed === true, held: s.exists === true };
  } catch {
    return { confirmed: false, held: true };
  }
}

const otherOwn = (boot: Bootstrap) => boot.stores.devices.get().filter((r) => r.kind === "own" && !r.isSelf).length;

/** Asks, then signs this device out and goes back to the welcome screen. */
export async function signOutHere(boot: Bootstrap, router: Router): Promise<void> {
  const { confirmed, held } = await phraseState(boot);
  await confirmThen("Sign out of this device?", signOutHereText(confirmed, otherOwn(boot), held), "Sign out", async () => {
    try {
      await boot.backend.actions.signOut();
      router.reset();
      if (!boot.stores.account.get().hasAccount) router.push("/auth/welcome");
    } catch (e) {
      await notify("Sign out failed", textWithCode(e));
    }
  });
}

export async function signOutEverywhere(boot: Bootstrap, router: Router): Promise<void> {
  const { confirmed, held } = await phraseState(boot);
  await confirmThen("Sign out everywhere?", signOutEverywhereText(confirmed, otherOwn(boot) + 1, held), "Sign out everywhere", async () => {
    let r: SignOutEverywhereResult;
    try {
      r = await boot.backend.actions.signOutEverywhere();
    } catch (e) {
      await notify("Sign out failed", textWithCode(e));
      return;
    }
    router.reset();
    if (!boot.stores.account.get().hasAccount) router.push("/auth/welcome");
    if (r.notRevoked.length === 0) return;
    // Told over the welcome screen, once it is drawn.
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    await notify("Some devices are still signed in", stillSignedInText(r));
  });
}

// ---- recovery phrase ------------------------------------------------------------------

function RecoveryPhrase() {
  const { boot, router } = usePage();
  const busy = useBusy();
  const settings = useStore(boot.stores.settings);
  const [words, setWords] = useState<string[] | null>(null);
  const [shown, setShown] = useState(false);
  const [saved, setSaved] = useState(false);
  // Whether this device holds the words; null while asked, or when asking failed.
  const [held, setHeld] = useState<boolean | null>(null);
  const a = boot.backend.actions;
  useEffect(() => {
    a.recoveryPhraseStatus().then(
      (s) => setHeld(s.exists),
      (e: unknown) => boot.report("recovery phrase status", e),
    );
  }, []);
  const list = shown && words ? words : Array.from({ length: 12 }, () => "•••••");
  if (held === false && !words) return <NoPhraseHere />;
  return (
    <div class="screen form" data-screen="recovery-phrase">
      <Head caption="SECURITY · ENCRYPTION" title="Recovery phrase" />
      <p>
        Write these 12 words down and keep them somewhere safe. They are the only way to recover your account. This device can show them again; a device that never
        held them cannot.
      </p>
      <Words list={list} />
      {shown ? (
        <button class="btn ghost" data-action="hide" onClick={() => setShown(false)}>
          Hide phrase
        </button>
      ) : (
        <Button
          busy={busy}
          k="reveal"
          onPress={async () => {
            setWords(words ?? (await a.revealRecoveryPhrase()));
            setShown(true);
          }}
        >
          Reveal phrase
        </Button>
      )}
      {settings.clipboardSync ? (
        <div data-copy="blocked">
          <button class="btn" disabled>
            Turn off clipboard sharing first
          </button>
          <p class="note">
            Clipboard sharing would copy your recovery phrase to your other devices and into clipboard history. Write the words down instead, or turn sharing off.
          </p>
        </div>
      ) : commandBuilt("clipboard_copy_text") ? (
        <Button
          busy={busy}
          k="copy"
          onPress={async () => {
            await a.copyText((words ?? (await a.revealRecoveryPhrase())).join(" "));
            showToast("Copied");
          }}
        >
          Copy to clipboard
        </Button>
      ) : (
        <Unavailable label="Copy to clipboard" reason={NOT_BUILT_REASON} />
      )}
      {saved ? (
        <p class="note" data-saved>
          Saved. Pellun has stopped reminding you about this phrase, and that cannot be switched back off — but you can reveal the words again above.
        </p>
      ) : (
        <div class="card">
          <Button
            busy={busy}
            k="confirm"
            variant="primary"
            onPress={async () => {
              await a.confirmPhraseWrittenDown();
              setSaved(true);
            }}
          >
            I have saved my recovery phrase
          </Button>
          <p class="note">I have written down or stored these 12 words securely. This cannot be undone.</p>
        </div>
      )}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <button class="btn ghost" data-action="done" onClick={() => (router.canGoBack() ? router.back() : router.reset())}>
        Done
      </button>
    </div>
  );
}

export const NEW_PHRASE_TITLE = "Make a new recovery phrase?";
export const NEW_PHRASE_TEXT =
  "The account's current 12 words stop working as soon as the new ones are made: a device that shows the old words shows words that no longer recover anything. Write the new words down, and use only them from now on.";

/** A device that joined the account never held its words: it says so, and a
 * new phrase is an action of its own, asked for and confirmed. */
function NoPhraseHere() {
  const { boot, router } = usePage();
  const busy = useBusy();
  const [words, setWords] = useState<string[] | null>(null);
  const [saved, setSaved] = useState(false);
  const a = boot.backend.actions;
  if (words) {
    return (
      <div class="screen form" data-screen="recovery-phrase" data-phrase="new">
        <Head caption="SECURITY · ENCRYPTION" title="Your new recovery phrase" />
        <p>These 12 words replace the account's old ones. Write them down and keep them somewhere safe: they are the only way to recover your account.</p>
        <Words list={words} />
        {saved ? (
          <p class="note" data-saved>
            Saved. Pellun has stopped reminding you about this phrase, and that cannot be switched back off — but you can reveal the words again on this device.
          </p>
        ) : (
          <Button
            busy={busy}
            k="confirm"
            variant="primary"
            onPress={async () => {
              await a.confirmPhraseWrittenDown();
              setSaved(true);
            }}
          >
            I have saved my recovery phrase
          </Button>
        )}
        {busy.error ? <ErrorNote text={busy.error} /> : null}
        <button class="btn ghost" data-action="done" onClick={() => (router.canGoBack() ? router.back() : router.reset())}>
          Done
        </button>
      </div>
    );
  }
  return (
    <div class="screen form" data-screen="recovery-phrase" data-phrase="not-here">
      <Head caption="SECURITY · ENCRYPTION" title="Recovery phrase" />
      <p data-note="never-held">
        This device joined your account from another device and never held the recovery phrase, so it cannot show the words. Reveal them on the device that made the
        account.
      </p>
      <p class="note">If no device of yours can show them any more, make a new phrase here. The old words then stop working.</p>
      <Button
        busy={busy}
        k="new-phrase"
        onPress={() =>
          confirmThen(NEW_PHRASE_TITLE, NEW_PHRASE_TEXT, "Make new phrase", async () => {
            setWords(await a.makeNewRecoveryPhrase());
          })
        }
      >
        {busy.busyKey === "new-phrase" ? "Making…" : "Make a new recovery phrase"}
      </Button>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <button class="btn ghost" data-action="done" onClick={() => (router.canGoBack() ? router.back() : router.reset())}>
        Done
      </button>
    </div>
  );
}

// ---- notices --------------------------------------------------------------------------

function DeviceRevoked() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const busy = useBusy();
  if (!account.revoked) return null;
  return (
    <FullSheet name="device-revoked">
      <div class="caption">DEVICE REVOKED</div>
      <h1>This device was removed</h1>
      <p>
        {account.revokedBy
          ? `${account.revokedBy} removed this device from the account. It can no longer send, receive or sync.`
          : "Your account removed this device. It can no longer send, receive or sync."}
      </p>
      <p>Files you already received are still on this device. To use Pellun here again, link it as a new device — this erases the old identity and its keys.</p>
      <Button
        busy={busy}
        k="link-again"
        variant="primary"
        onPress={async () => {
          await boot.backend.actions.signOut();
          router.reset();
          router.push("/auth/welcome");
        }}
      >
        {busy.busyKey === "link-again" ? "Erasing…" : "Link again"}
      </Button>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <div class="caption">ERASES THIS DEVICE'S KEYS · CANNOT BE UNDONE</div>
    </FullSheet>
  );
}

interface Receipt {
  receiptId: string;
  deletedAt: number;
  tables: string[];
}

function receiptOf(v: unknown): Receipt {
  const o = typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
  const id = o.receiptId ?? o.receipt_id;
  const at = o.deletedAt ?? o.deleted_at;
  const tables = o.purgedTables ?? o.purged_tables ?? o.tables;
  return {
    receiptId: typeof id === "string" ? id : "",
    deletedAt: typeof at === "number" ? at : 0,
    tables: Array.isArray(tables) ? tables.filter((t): t is string => typeof t === "string") : [],
  };
}

function AccountDeleted() {
  const { boot, router } = usePage();
  const notice = useStore(accountGone);
  const busy = useBusy();
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [notice]);
  if (!notice || (notice.kind !== "deleted" && notice.kind !== "deleted-here")) return null;
  const here = notice.kind === "deleted-here";
  const receipt = here ? receiptOf(notice.receipt) : null;
  return (
    <FullSheet name="account-deleted" phase={notice.kind}>
      <div class="caption">ACCOUNT DELETED</div>
      <h1>{here ? "Your account was deleted" : "This account no longer exists"}</h1>
      <p>
        {here
          ? "The server has purged your account record, your email addresses, your friend list and everything parked for you. Every device that was on this account is signed out."
          : "The server says this account was deleted. Another of your devices did it, and this one still had the old identity. It can no longer send, receive or sync."}
      </p>
      <p>The account cannot be re-created — not with the same address, and not with a recovery phrase. Starting again means a brand-new account.</p>
      <p>Files you already received are still on this device.</p>
      {receipt ? (
        <div class="card" data-receipt>
          <div class="caption">RECEIPT</div>
          <div class="mono">{receipt.receiptId}</div>
          {receipt.deletedAt ? <div class="sub">{new Date(receipt.deletedAt * 1000).toLocaleString()}</div> : null}
          {receipt.tables.length > 0 ? <div class="sub">Purged: {receipt.tables.join(", ")}</div> : null}
          {commandBuilt("clipboard_copy_text") ? (
            <button
              class="btn ghost"
              onClick={() => void boot.backend.actions.copyText(receipt.receiptId).then(() => setCopied(true), (e: unknown) => boot.report("copy receipt", e))}
            >
              {copied ? "COPIED" : "COPY RECEIPT"}
            </button>
          ) : null}
          <p class="note">
            Keep this id. Deletion is not one atomic step on the server, so if anything of yours turns out to have survived it, this is the only reference an operator can
            trace.
          </p>
        </div>
      ) : null}
      <Button
        busy={busy}
        k="start-new"
        variant="primary"
        onPress={async () => {
          await boot.backend.actions.signOut();
          clearAccountGone();
          router.reset();
          router.push("/auth/welcome");
        }}
      >
        {busy.busyKey === "start-new" ? "Working…" : "Start a new account"}
      </Button>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <div class="caption">THIS DEVICE'S KEYS ARE GONE · CANNOT BE UNDONE</div>
    </FullSheet>
  );
}

registerScreen("/settings/recovery-phrase", RecoveryPhrase);
registerOverlay("device-revoked", DeviceRevoked);
registerOverlay("account-deleted", AccountDeleted);
