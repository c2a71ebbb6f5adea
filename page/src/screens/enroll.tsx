// Adding a device to the account from this one, joining an account from a
// signed-in device (typed code), and the page-wide enrollment invite prompt.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { FeedEvent } from "../backend/feed";
import { textWithCode } from "../errors/classify";
import { Button, ErrorNote, QrView, useBusy } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay, registerScreen } from "../ui/registry";
import { Head, Section } from "./common";
import { useCountdown, Words } from "./pairing";

const PHASE_LABELS: Readonly<Record<string, string>> = {
  offering: "WAITING FOR A DEVICE",
  joining: "CONNECTING…",
  sas: "CONFIRM THE WORDS",
  done: "DEVICE ADDED",
};
const NO_CAMERA = "No camera available — enter the code shown on the other device instead.";

interface SeenOffer {
  enrollId: string;
  name: string;
  address: string;
}

/**
 * The words to compare. Both sides confirm: the offering side adds the
 * device, the joining side lets its join prove the code. The code alone
 * proves nothing, since anyone on the network can offer one that matches.
 */
function WordsView({ offering, onAbort }: { offering: boolean; onAbort: () => void }) {
  const { boot } = usePage();
  const busy = useBusy();
  const e = useStore(boot.stores.enrollment);
  const shownAt = useRef(Date.now());
  const left = useCountdown(shownAt.current);
  const ready = offering ? "They match — add the device" : "They match — join the account";
  const working = offering ? "Adding the device…" : "Joining…";
  return (
    <div class="screen form" data-screen="pair" data-view="words">
      <Head caption={offering ? "ADD DEVICE · CONFIRM" : "JOIN ACCOUNT · CONFIRM"} title="Do these words match?" />
      <div class="caption">BOTH DEVICES MUST SHOW THE SAME 6 WORDS</div>
      <Words list={e.sas} />
      <Button busy={busy} k="approve" variant="primary" disabled={left > 0} onPress={() => boot.backend.actions.approveEnrollment()}>
        {left > 0 ? "Read the words first…" : busy.busyKey === "approve" ? working : ready}
      </Button>
      {offering ? null : (
        <p class="note" data-join-note>
          Confirm only if the device you are joining shows these same words. If it shows none, another device answered your code — abort.
        </p>
      )}
      <button class="btn ghost" data-action="abort" onClick={onAbort}>
        They don't match — abort
      </button>
      <p class="note">A mismatch means someone else answered. Aborting is the safe choice.</p>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
    </div>
  );
}

function FailedView({ onRetry }: { onRetry: () => void }) {
  const { boot, router } = usePage();
  const e = useStore(boot.stores.enrollment);
  return (
    <div class="screen form" data-screen="pair" data-view="failed">
      <Head caption="ADD DEVICE · STOPPED" title="Couldn't add the device" />
      <ErrorNote text={e.error || "Couldn't start — try again."} />
      <div class="row">
        <button class="btn primary" data-action="retry" onClick={onRetry}>
          Try again
        </button>
        <button class="btn ghost" data-action="back" onClick={() => router.back()}>
          Back
        </button>
      </div>
    </div>
  );
}

function TypedCode() {
  const { boot } = usePage();
  const busy = useBusy();
  const a = boot.backend.actions;
  const [code, setCode] = useState("");
  const [offers, setOffers] = useState<SeenOffer[]>([]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void a.startEnrollDiscovery().catch((e: unknown) => boot.report("startEnrollDiscovery", e));
    void a
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type !== "enroll-offer-seen") return;
        const o = ev as unknown as SeenOffer;
        setOffers((l) => [...l.filter((x) => x.enrollId !== o.enrollId), { enrollId: o.enrollId, name: o.name, address: o.address }]);
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
      void a.stopEnrollDiscovery().catch((e: unknown) => boot.report("stopEnrollDiscovery", e));
    };
  }, [boot]);
  return (
    <div class="screen form" data-screen="pair" data-view="typed">
      <Head caption="JOIN ACCOUNT · TYPED CODE" title="Enter the code" />
      <p>On the device you are joining, open Settings · Devices · Add a device to your account and type the 6 digits it shows.</p>
      <input
        class="field code"
        inputMode="numeric"
        aria-label="6-digit code"
        value={code}
        onInput={(e) => setCode((e.target as HTMLInputElement).value.replace(/\D/g, "").slice(0, 6))}
      />
      <Button busy={busy} k="join" variant="primary" disabled={code.length !== 6} onPress={() => a.joinFromEnrollmentCode(code)}>
        {busy.busyKey === "join" ? "Connecting…" : "Join"}
      </Button>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <Section title="DEVICES OFFERING TO ADD YOU">
        {offers.length === 0 ? (
          <p class="note">Nothing heard yet. Both devices must be on the same Wi-Fi network.</p>
        ) : (
          <div class="list" data-list="enroll-offers">
            {offers.map((o) => (
              <button
                key={o.enrollId}
                class="list-row"
                disabled={code.length !== 6}
                onClick={() => void busy.run(`offer-${o.enrollId}`, () => a.joinFromEnrollmentCode(code, o.enrollId))}
              >
                <span class="name">{o.name || o.address}</span>
                <span class="sub">{o.name ? o.address : "Offering to add a device"}</span>
              </button>
            ))}
          </div>
        )}
      </Section>
      <p class="note">The code only picks the device. The 6 words you compare next are what actually authorises the join.</p>
    </div>
  );
}

function OfferView({ ble, restart, toJoin }: { ble: boolean; restart: (ble: boolean) => void; toJoin: () => void }) {
  const { boot } = usePage();
  const e = useStore(boot.stores.enrollment);
  const settings = useStore(boot.stores.settings);
  const rows = useStore(boot.stores.devices);
  const [showQr, setShowQr] = useState(false);
  const [camera, setCamera] = useState(false);
  const [asked, setAsked] = useState<Record<string, string>>({});
  const lastQr = useRef("");
  useEffect(() => {
    if (e.qr !== "" && e.qr !== lastQr.current) setShowQr(true);
    lastQr.current = e.qr;
  }, [e.qr]);
  const nearby = rows.filter((r) => r.kind === "nearby");
  const invite = async (key: string, name: string) => {
    try {
      await boot.backend.actions.inviteDeviceToAccount(key);
      setAsked((m) => ({ ...m, [key]: "ASKED" }));
    } catch (err) {
      setAsked((m) => ({ ...m, [key]: `${name}: ${textWithCode(err)}` }));
    }
  };
  return (
    <div class="screen form" data-screen="pair" data-view="offer">
      <Head caption="ADD DEVICE · END-TO-END ENCRYPTED" title="Add a device to your account" />
      <button class="card qr-thumb" disabled={e.qr === ""} onClick={() => setShowQr(true)}>
        <span class="title">Show the QR code</span>
        <span class="sub">Full-screen, for the other device's camera</span>
      </button>
      {showQr && e.qr ? <QrView value={e.qr} onClose={() => setShowQr(false)} /> : null}
      <div class="caption" data-phase-label>
        {PHASE_LABELS[e.phase] ?? "STARTING…"}
      </div>
      <button class="btn ghost" data-action="regenerate" onClick={() => restart(ble)}>
        Regenerate
      </button>
      <div class="caption">OR ENTER THIS CODE</div>
      <div class="code-big" data-code>
        {ble ? "QR ONLY" : e.code || "——————"}
      </div>
      {settings.blePlane.started || ble ? (
        <button class="btn ghost" data-action="switch-plane" onClick={() => restart(!ble)}>
          {ble ? "Offer over Wi-Fi instead" : "Offer over Bluetooth instead"}
        </button>
      ) : (
        <p class="note" data-ble-note>
          {settings.blePermissionDenied
            ? "Adding a device over Bluetooth needs the Nearby-devices permission — grant it in Settings · Permissions."
            : "Adding a device over Bluetooth is not available here. The Wi-Fi option above works the same way."}
        </p>
      )}
      {ble ? (
        <Section title="INVITE A NEARBY DEVICE">
          {nearby.length === 0 ? (
            <p class="note">No nearby devices are being seen. Turn on Nearby discovery on both devices — an invite is dialled over Bluetooth.</p>
          ) : (
            nearby.map((r) => (
              <div class="list-row" key={r.key}>
                <span class="name grow">{r.name}</span>
                {asked[r.key] === "ASKED" ? (
                  <span class="caption">ASKED</span>
                ) : (
                  <button class="btn" onClick={() => void invite(r.key, r.name)}>
                    INVITE
                  </button>
                )}
                {asked[r.key] && asked[r.key] !== "ASKED" ? <span class="caption danger">{asked[r.key]}</span> : null}
              </div>
            ))
          )}
          <p class="note">The other device only gets a PROMPT — nothing joins by itself, and the 6 words are still compared afterwards.</p>
        </Section>
      ) : null}
      <Section title="HOW TO ADD A DEVICE">
        <ol class="steps">
          <li>
            <span class="n">01</span> Open Pellun on the device you want to add.
          </li>
          <li>
            <span class="n">02</span> On its welcome screen, choose I already have an account · A device of mine is signed in.
          </li>
          <li>
            <span class="n">03</span> Scan this code, or enter the 6-digit code by hand.
          </li>
        </ol>
      </Section>
      <button class="btn ghost" onClick={() => setCamera(true)}>
        Scan with this device instead
      </button>
      {camera ? <p class="note">{NO_CAMERA}</p> : null}
      <button class="btn ghost" data-action="enter-code" onClick={toJoin}>
        Enter a code instead
      </button>
      <p class="note">Adding a device exchanges X25519 keys directly between the two devices. The server never sees the secret.</p>
    </div>
  );
}

function Pair({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const a = boot.backend.actions;
  const e = useStore(boot.stores.enrollment);
  const account = useStore(boot.stores.account);
  const [mode, setMode] = useState<"offer" | "join">(params.join === "1" ? "join" : "offer");
  const [ble, setBle] = useState(false);
  const hadAccount = useRef(account.hasAccount);
  const restartedOnce = useRef(false);

  const start = (overBle: boolean) => {
    setBle(overBle);
    const run = overBle ? a.startEnrollmentOfferBle() : a.startEnrollmentOffer();
    void run.catch((err: unknown) => boot.report("startEnrollmentOffer", err));
  };
  const restart = (overBle: boolean) => {
    void a.cancelEnrollment().then(() => start(overBle));
  };
  useEffect(() => {
    if (mode === "offer") start(false);
    return () => void a.cancelEnrollment();
  }, [mode]);
  // A failed offer is started again once when the page comes back.
  useEffect(() => {
    if (mode !== "offer") return;
    const again = () => {
      if (document.visibilityState !== "visible" || restartedOnce.current) return;
      if (boot.stores.enrollment.get().phase !== "failed") return;
      restartedOnce.current = true;
      start(ble);
    };
    document.addEventListener("visibilitychange", again);
    return () => document.removeEventListener("visibilitychange", again);
  }, [mode, ble]);
  useEffect(() => {
    // Joined once the account is there: an earlier reset would meet the onboarding redirect.
    // The frame draws a signed-in page anew, so an account on entry from onboarding counts too.
    if (mode === "join" && account.hasAccount && (params.join === "1" || e.phase === "done" || !hadAccount.current)) router.reset();
  }, [mode, e.phase, account.hasAccount]);

  if (e.phase === "sas") {
    return (
      <WordsView
        offering={mode === "offer"}
        onAbort={() => {
          void a.cancelEnrollment();
          router.back();
        }}
      />
    );
  }
  if (e.phase === "failed") {
    return (
      <FailedView
        onRetry={() => {
          if (mode === "join") void a.cancelEnrollment();
          else restart(ble);
        }}
      />
    );
  }
  if (mode === "join") return <TypedCode />;
  return (
    <OfferView
      ble={e.ble}
      restart={restart}
      toJoin={() => {
        void a.cancelEnrollment();
        setMode("join");
      }}
    />
  );
}

// ---- the invite prompt ----------------------------------------------------------------

interface Invite {
  enrollId: string;
  offererName: string;
  offererAccount: string;
  accepted: boolean;
}

/** A page-wide sheet over everything else. */
export function FullSheet({ name, phase, children }: { name: string; phase?: string; children: ComponentChildren }) {
  return (
    <div class="overlay" role="dialog" data-overlay={name} data-phase={phase}>
      <div class="sheet">{children}</div>
    </div>
  );
}

const InviteSheet = ({ phase, children }: { phase: string; children: ComponentChildren }) => (
  <FullSheet name="enrollment-invite" phase={phase}>
    {children}
  </FullSheet>
);

function EnrollmentInvite() {
  const { boot, router } = usePage();
  const a = boot.backend.actions;
  const e = useStore(boot.stores.enrollment);
  const [invite, setInvite] = useState<Invite | null>(null);
  const busy = useBusy();
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void a
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type !== "enrollment-invite") return;
        const i = ev as unknown as Invite;
        setInvite({ enrollId: i.enrollId, offererName: i.offererName, offererAccount: i.offererAccount, accepted: false });
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, [boot]);
  useEffect(() => {
    if (invite?.accepted && e.phase === "done") router.reset();
  }, [invite?.accepted, e.phase]);
  if (!invite) return null;
  const close = () => setInvite(null);
  if (!invite.accepted) {
    return (
      <InviteSheet phase="prompt">
        <Head caption="DEVICE INVITE" title="Add this device to an account?" />
        <p>
          {invite.offererName} is asking to add THIS device to its account. Accept only if you started this on the other device — everything on the account becomes
          reachable from here.
        </p>
        <div class="caption mono">{invite.offererAccount}</div>
        <Button
          busy={busy}
          k="accept"
          variant="primary"
          onPress={async () => {
            setInvite({ ...invite, accepted: true });
            await a.respondEnrollmentInvite(invite.enrollId, true);
          }}
        >
          Accept — compare the words next
        </Button>
        <Button
          busy={busy}
          k="decline"
          variant="ghost"
          onPress={async () => {
            await a.respondEnrollmentInvite(invite.enrollId, false);
            close();
          }}
        >
          Decline
        </Button>
        {busy.error ? <ErrorNote text={busy.error} /> : null}
      </InviteSheet>
    );
  }
  const offerer = invite.offererName || "the account";
  if (e.phase === "sas") {
    return (
      <InviteSheet phase="sas">
        <Head caption="JOIN ACCOUNT · CONFIRM" title="Do these words match?" />
        <Words list={e.sas} />
        <p>Compare them with {invite.offererName || "the other device"}. Confirm only if it shows these same words — if the lists differ, abort here.</p>
        <Button busy={busy} k="approve" variant="primary" onPress={() => a.approveEnrollment()}>
          {busy.busyKey === "approve" ? "Joining…" : "They match — join the account"}
        </Button>
        {busy.error ? <ErrorNote text={busy.error} /> : null}
        <button
          class="btn ghost"
          data-action="abort"
          onClick={() => {
            void a.cancelEnrollment();
            close();
          }}
        >
          They don't match — abort
        </button>
      </InviteSheet>
    );
  }
  if (e.phase === "done" || e.phase === "failed") {
    const ok = e.phase === "done";
    return (
      <InviteSheet phase={e.phase}>
        <Head caption={ok ? "ADDED" : "FAILED"} title={ok ? "This device joined the account" : "Joining the account did not complete"} />
        {e.error ? <ErrorNote text={e.error} /> : null}
        <button class="btn primary" data-action="close" onClick={close}>
          Close
        </button>
      </InviteSheet>
    );
  }
  return (
    <InviteSheet phase="connecting">
      <Head caption="CONNECTING…" title={`Joining ${offerer}`} />
      <p>The 6 words to compare appear in a moment. Nothing is trusted until they match.</p>
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <button
        class="btn ghost"
        data-action="cancel"
        onClick={() => {
          void a.cancelEnrollment();
          close();
        }}
      >
        Cancel
      </button>
    </InviteSheet>
  );
}

registerScreen("/devices/pair", Pair);
registerOverlay("enrollment-invite", EnrollmentInvite);
