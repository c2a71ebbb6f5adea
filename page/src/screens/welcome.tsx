// The welcome screen and the permissions screen.
import { useState } from "preact/hooks";
import { NOT_BUILT_REASON } from "../backend/not-built";
import { Button, ErrorNote, Unavailable, useBusy } from "../ui/helpers";
import { usePage } from "../ui/hooks";
import { registerScreen, screenBuilt } from "../ui/registry";

const ACCOUNTS_LATER = `${NOT_BUILT_REASON} Accounts come in a later version.`;

function Welcome() {
  const { boot, router } = usePage();
  const busy = useBusy();
  return (
    <div class="screen welcome" data-screen="welcome">
      <div class="brand-big">Pellun</div>
      <p class="lede">Encrypted file &amp; clipboard transfer. Direct between your devices.</p>
      <div class="stack">
        {screenBuilt("/auth/signin") ? (
          <Button busy={busy} k="create" variant="primary" onPress={() => router.push("/auth/signin")}>
            Create account
          </Button>
        ) : (
          <Unavailable label="Create account" reason={ACCOUNTS_LATER} />
        )}
        {screenBuilt("/auth/existing") ? (
          <Button busy={busy} k="existing" onPress={() => router.push("/auth/existing")}>
            I already have an account
          </Button>
        ) : (
          <Unavailable label="I already have an account" reason={ACCOUNTS_LATER} />
        )}
        <Button
          busy={busy}
          k="guest"
          variant="ghost"
          onPress={async () => {
            await boot.backend.actions.chooseGuestMode();
            router.reset();
          }}
        >
          Continue without an account
        </Button>
        <p class="note">Quick share and transfers with nearby devices. Everything else needs an email and a username.</p>
      </div>
      {screenBuilt("/legal/terms") && screenBuilt("/legal/privacy") ? (
        <div class="caption legal">
          BY CONTINUING, YOU AGREE TO OUR{" "}
          <a href="#" onClick={(e) => (e.preventDefault(), router.push("/legal/terms"))}>
            TERMS
          </a>{" "}
          AND{" "}
          <a href="#" onClick={(e) => (e.preventDefault(), router.push("/legal/privacy"))}>
            PRIVACY POLICY
          </a>
        </div>
      ) : null}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

type Answer = "ask" | "granted" | "skipped" | "denied";

const PERMISSIONS = [
  { id: "network", title: "Local network", body: "Find nearby Pellun devices on your Wi-Fi. Required for the fastest transfers." },
  { id: "camera", title: "Camera", body: "Scan QR codes to pair with friends instantly. You can skip this for now." },
] as const;

function Permissions() {
  const { boot, router } = usePage();
  const busy = useBusy();
  const [answers, setAnswers] = useState<Record<string, Answer>>({ network: "ask", camera: "ask" });
  const set = (id: string, a: Answer) => setAnswers((s) => ({ ...s, [id]: a }));
  const finish = async () => {
    router.reset();
    if (!boot.stores.account.get().hasAccount) return;
    let confirmed = false;
    try {
      confirmed = (await boot.backend.actions.recoveryPhraseStatus()).confirmed === true;
    } catch {
      confirmed = false;
    }
    if (!confirmed) router.push("/settings/recovery-phrase");
  };
  return (
    <div class="screen" data-screen="permissions">
      <h1>A few permissions</h1>
      <div class="caption">ONLY WHAT THE APP NEEDS · NOTHING MORE</div>
      <p>Pellun asks for these so you can find devices nearby. We never use them for anything else.</p>
      {PERMISSIONS.map((p) => (
        <div class="card perm" key={p.id} data-perm={p.id}>
          <div class="perm-text">
            <div class="title">{p.title}</div>
            <p>{p.body}</p>
          </div>
          {answers[p.id] === "ask" ? (
            <div class="row">
              {/* This program has no camera to ask for. */}
              <button class="btn primary" onClick={() => set(p.id, p.id === "camera" ? "denied" : "granted")}>
                Allow
              </button>
              <button class="btn ghost" onClick={() => set(p.id, "skipped")}>
                Skip
              </button>
            </div>
          ) : answers[p.id] === "denied" && p.id === "camera" ? (
            // No setting gives this program a camera: say what works instead.
            <div class="row">
              <span class="caption danger">DENIED</span>
              <span class="note" data-note="no-camera">
                Pellun has no camera here. Type the 6-digit code instead wherever it offers a scan.
              </span>
            </div>
          ) : answers[p.id] === "denied" ? (
            <div class="row">
              <span class="caption danger">DENIED</span>
              <button class="btn ghost" onClick={() => void boot.backend.actions.openWifiSettings().catch(() => {})}>
                Open settings
              </button>
            </div>
          ) : (
            <span class="caption">{answers[p.id] === "granted" ? "ALLOWED" : "SKIPPED"}</span>
          )}
        </div>
      ))}
      <div class="stack">
        <Button busy={busy} k="continue" variant="primary" onPress={finish}>
          Continue to Pellun
        </Button>
        <Button busy={busy} k="skip" variant="ghost" onPress={finish}>
          Skip all and continue
        </Button>
      </div>
    </div>
  );
}

registerScreen("/auth/welcome", Welcome);
registerScreen("/auth/permissions", Permissions);
