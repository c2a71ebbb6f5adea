// Getting onto an account: create one with an e-mail code, choose how to
// reach an existing one, and recover one with the twelve words.
import { useEffect, useState } from "preact/hooks";
import { recoveryWords, recoveryWordsError } from "../backend/account-actions";
import { Button, confirmThen, ErrorNote, useBusy } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen, screenBuilt } from "../ui/registry";
import { Head } from "./common";

export const RESEND_AFTER_S = 28;
const digitsOnly = (v: string, max = 6) => v.replace(/\D/g, "").slice(0, max);
const valueOf = (e: Event) => (e.target as HTMLInputElement).value;

/** Seconds left of a count-down that `restart` starts again. */
export function useCountdownSeconds(from: number): [number, () => void] {
  const [until, setUntil] = useState(() => Date.now() + from * 1000);
  const [, tick] = useState(0);
  const left = Math.max(0, Math.ceil((until - Date.now()) / 1000));
  useEffect(() => {
    if (left <= 0) return;
    const h = window.setInterval(() => tick((n) => n + 1), 250);
    return () => window.clearInterval(h);
  }, [left > 0, until]);
  return [left, () => setUntil(Date.now() + from * 1000)];
}

function SignIn() {
  const { boot, router } = usePage();
  const busy = useBusy();
  const [email, setEmail] = useState("");
  const a = boot.backend.actions;
  return (
    <div class="screen form" data-screen="signin">
      <Head title="Create account" caption="WE'LL EMAIL YOU A 6-DIGIT CODE" />
      <input class="field" type="email" aria-label="Email" placeholder="you@example.com" value={email} onInput={(e) => setEmail(valueOf(e))} />
      <Button
        busy={busy}
        k="continue"
        variant="primary"
        disabled={!email.includes("@")}
        onPress={async () => {
          const address = email.trim();
          // A guest's keys and pairings live on in the account it makes, and
          // a discard would erase them with it.
          const guest = boot.stores.account.get().mode === "guest";
          const made = await a.createAccount("");
          try {
            await a.claimEmail(address);
          } catch (e) {
            // The server never heard of the account: nothing of it stays here.
            if (made && !guest) {
              try {
                await a.discardUnclaimedAccount();
              } catch (d) {
                boot.report("discard unclaimed account", d);
              }
            }
            throw e;
          }
          router.push({ pathname: "/auth/verify", params: { email: address } });
        }}
      >
        {busy.busyKey === "continue" ? "Sending…" : "Continue"}
      </Button>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <div class="caption">NO PASSWORDS · YOUR EMAIL IS STORED SO PEOPLE CAN FIND YOU</div>
      {screenBuilt("/auth/existing") ? (
        <button class="btn ghost" data-action="existing" onClick={() => router.push("/auth/existing")}>
          I already have an account
        </button>
      ) : null}
    </div>
  );
}

function Verify({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const busy = useBusy();
  const email = typeof params.email === "string" ? params.email : "";
  const [code, setCode] = useState("");
  const [left, restart] = useCountdownSeconds(RESEND_AFTER_S);
  const a = boot.backend.actions;
  return (
    <div class="screen form" data-screen="verify">
      <Head title="Verify your email" caption={`WE SENT A CODE TO ${email}`} />
      <input class="field code" inputMode="numeric" aria-label="6-digit code" value={code} onInput={(e) => setCode(digitsOnly(valueOf(e)))} />
      <Button
        busy={busy}
        k="verify"
        variant="primary"
        disabled={code.length !== 6}
        onPress={async () => {
          await a.verifyOtp(email, code);
          router.replace("/auth/permissions");
        }}
      >
        {busy.busyKey === "verify" ? "Verifying…" : "Verify"}
      </Button>
      {left > 0 ? (
        <p class="note" data-resend>
          Didn't get the code? Resend in {left}s
        </p>
      ) : (
        <Button
          busy={busy}
          k="resend"
          variant="ghost"
          onPress={async () => {
            await a.claimEmail(email);
            restart();
          }}
        >
          Resend code
        </Button>
      )}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <div class="caption">YOUR CODE EXPIRES IN 10 MINUTES</div>
    </div>
  );
}

function Existing() {
  const { router } = usePage();
  return (
    <div class="screen form" data-screen="existing">
      <Head title="Welcome back" caption="TWO WAYS ONTO AN ACCOUNT YOU ALREADY HAVE" />
      <button class="card choice" data-action="join" onClick={() => router.push({ pathname: "/devices/pair", params: { join: "1" } })}>
        <div class="title">A device of mine is signed in</div>
        <p>Open Add device on that device and type the 6-digit code it shows. Nothing to remember, and no email needed.</p>
      </button>
      <button class="card choice" data-action="recover" onClick={() => router.push("/auth/recover")}>
        <div class="title">I have my recovery phrase</div>
        <p>Your email, a code we mail you, and the 12 words you wrote down. This is the only way back once no device is signed in.</p>
      </button>
      <div class="caption">NEITHER CREATES A NEW ACCOUNT — YOU LAND BACK ON THE ONE YOU HAD</div>
    </div>
  );
}

function Recover() {
  const { boot, router } = usePage();
  const busy = useBusy();
  const account = useStore(boot.stores.account);
  const [email, setEmail] = useState("");
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [phrase, setPhrase] = useState("");
  const a = boot.backend.actions;
  const words = recoveryWords(phrase);
  return (
    <div class="screen form" data-screen="recover">
      <Head title="Recover account" caption="YOUR EMAIL + YOUR 12-WORD RECOVERY PHRASE" />
      {account.hasAccount ? (
        <div class="card" data-block="has-account">
          <div class="title">This device already has an account</div>
          <p>
            A device can only hold one, so recovering needs this one gone first. If you started creating an account and came back here, throw that one away — nothing
            has been saved to it yet.
          </p>
          <Button
            busy={busy}
            k="start-over"
            onPress={() =>
              confirmThen(
                "Start over on this device?",
                "The unfinished account on this device is thrown away so you can recover yours onto it. That only works while nothing has been saved to it — no verified email, no username, no other device and no friends.",
                "Start over",
                () => a.discardUnclaimedAccount(),
              )
            }
          >
            Start over on this device
          </Button>
        </div>
      ) : sentTo === null ? (
        <>
          <input class="field" type="email" aria-label="Email" placeholder="you@example.com" value={email} onInput={(e) => setEmail(valueOf(e))} />
          <Button
            busy={busy}
            k="send"
            variant="primary"
            disabled={!(email.includes("@") && email.length > 2)}
            onPress={async () => {
              const address = email.trim();
              await a.requestRecoveryOtp(address);
              setSentTo(address);
            }}
          >
            Send recovery code
          </Button>
        </>
      ) : (
        <>
          <div class="caption">CODE SENT TO {sentTo.toUpperCase()}</div>
          <div class="caption">
            <label for="recover-code">6-DIGIT CODE</label>
          </div>
          <input id="recover-code" class="field code" inputMode="numeric" value={code} onInput={(e) => setCode(digitsOnly(valueOf(e)))} />
          <div class="caption">
            <label for="recover-words">RECOVERY PHRASE · 12 WORDS</label>
          </div>
          <textarea id="recover-words" class="field" rows={3} placeholder="word one word two …" value={phrase} onInput={(e) => setPhrase(valueOf(e))} />
          <div class="caption" data-count>
            {words.length} / 12 words
          </div>
          {words.length > 0 && words.length !== 12 ? <p class="note" data-words-rule>{recoveryWordsError(words)}</p> : null}
          <Button
            busy={busy}
            k="recover"
            variant="primary"
            disabled={code.length !== 6 || words.length !== 12}
            onPress={async () => {
              const wrong = recoveryWordsError(words);
              if (wrong) throw new Error(wrong);
              await a.recoverAccount(sentTo, code, words);
              router.replace("/auth/permissions");
            }}
          >
            {busy.busyKey === "recover" ? "Recovering…" : "Recover account"}
          </Button>
        </>
      )}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <div class="caption">YOUR PHRASE NEVER LEAVES THIS DEVICE — IT UNLOCKS A BACKUP THE SERVER CANNOT READ</div>
    </div>
  );
}

registerScreen("/auth/signin", SignIn);
registerScreen("/auth/verify", Verify);
registerScreen("/auth/existing", Existing);
registerScreen("/auth/recover", Recover);
