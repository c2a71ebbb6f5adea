// The frame every screen lives in: layout, tabs, guards, the lock gate,
// the status banner, the onboarding redirect and the overlay order.
import { Fragment, type ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { textWithCode } from "../errors/classify";
import { accountGone } from "../errors/notice";
import { currentParams, currentPath } from "./router";
import { usePage, useStore, useWindowWidth } from "./hooks";
import { NOT_BUILT_REASON } from "../backend/not-built";
import { Button, Toast, Unavailable, useBusy } from "./helpers";
import { TabIcon } from "./icons";
import { LOCK_TICK_MS, LockController, pinErrorText, pinSavedHere } from "./lock-logic";
import { firewallBanner, FULL_PAGE_ONLY, OVERLAY_SLOTS, overlayFor, registerOverlay, screenBuilt, screenFor, type OverlaySlot } from "./registry";
import { accountOnlyLine, isOnboardingPath, showsCentredPane, TAB_LABELS, visibleTabs, type TabPath } from "./routes";
import { WIDE_MIN_WIDTH } from "./theme";

// ---- screens and guards ---------------------------------------------------------------

export function NotRegistered({ path }: { path: string }) {
  return (
    <div class="screen" data-screen="placeholder">
      <div class="caption">Screen</div>
      <h1 class="placeholder-path">{path}</h1>
      <p>not registered yet</p>
    </div>
  );
}

export function NeedsAccount({ line }: { line: string }) {
  const { router } = usePage();
  const busy = useBusy();
  return (
    <div class="screen" data-screen="needs-account">
      <div class="caption">Account</div>
      <h1>Needs an account</h1>
      <p>{line}</p>
      <div class="row">
        {screenBuilt("/auth/signin") ? (
          <Button busy={busy} k="create-account" variant="primary" onPress={() => router.push("/auth/signin")}>
            Create an account
          </Button>
        ) : (
          <Unavailable label="Create an account" reason={NOT_BUILT_REASON} />
        )}
        {router.canGoBack() ? (
          <Button busy={busy} k="go-back" variant="ghost" onPress={() => router.back()}>
            Go back
          </Button>
        ) : null}
      </div>
    </div>
  );
}

/** Back and home above every screen of the stack, so none is a dead end. */
export function FrameNav() {
  const { router } = usePage();
  return (
    <nav class="frame-nav" data-frame-nav aria-label="Navigation">
      <button class="back" data-nav="back" onClick={() => router.back()}>
        ← Back
      </button>
      <button class="back" data-nav="home" onClick={() => router.reset()}>
        Home
      </button>
    </nav>
  );
}

function ScreenBody({ path, params }: { path: string; params: Record<string, unknown> }) {
  const { boot } = usePage();
  const account = useStore(boot.stores.account);
  const devices = useStore(boot.stores.devices);
  const line = accountOnlyLine(path, params, { rows: devices });
  if (line !== null && !account.hasAccount) return <NeedsAccount line={line} />;
  const Screen = screenFor(path);
  return Screen ? <Screen path={path} params={params} /> : <NotRegistered path={path} />;
}

function ScreenAt({ path, params }: { path: string; params: Record<string, unknown> }) {
  const { router } = usePage();
  const state = useStore(router.state);
  const stacked = state.stack.length > 0 && currentPath(state) === path;
  return (
    <Fragment>
      {stacked ? <FrameNav /> : null}
      <ScreenBody path={path} params={params} />
    </Fragment>
  );
}

// ---- tabs -----------------------------------------------------------------------------

function Tabs({ iconSize, current }: { iconSize: number; current: TabPath }) {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const transfers = useStore(boot.stores.transfers);
  const offersWaiting = transfers.offers.length > 0;
  return (
    <Fragment>
      {visibleTabs(account.mode === "guest").filter(screenBuilt).map((tab) => {
        const label = TAB_LABELS[tab];
        const dot = tab === "/(tabs)/activity" && offersWaiting;
        return (
          <button
            key={tab}
            class={`tab ${tab === current ? "active" : ""}`}
            aria-label={dot ? `${label}, offers waiting` : label}
            aria-current={tab === current ? "page" : undefined}
            data-tab={tab}
            onClick={() => router.push(tab)}
          >
            <TabIcon tab={tab} size={iconSize} />
            <span class="label">{label}</span>
            {dot ? <span class="dot" /> : null}
          </button>
        );
      })}
    </Fragment>
  );
}

export function RouterView() {
  const { boot, router } = usePage();
  const state = useStore(router.state);
  const account = useStore(boot.stores.account);
  const width = useWindowWidth();
  const wide = width >= WIDE_MIN_WIDTH;
  const path = currentPath(state);
  const params = currentParams(state);
  const top = state.stack.length > 0 ? state.stack[state.stack.length - 1] : null;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key === "BrowserBack" || (e.altKey && e.key === "ArrowLeft")) && router.canGoBack()) {
        e.preventDefault();
        router.back();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [router]);

  if (wide && top && showsCentredPane(top.pathname, account.hasAccount, account.mode)) {
    return (
      <div class="frame wide" data-layout="wide">
        <div class="centred-pane" data-pane="centred">
          <div class="pane">
            <ScreenAt path={path} params={params} />
          </div>
        </div>
      </div>
    );
  }
  if (wide) {
    return (
      <div class="frame wide" data-layout="wide">
        <nav class="rail" aria-label="Tabs">
          <div class="brand">PELLUN</div>
          <Tabs iconSize={20} current={state.tab} />
        </nav>
        <main class="content" data-path={path}>
          <ScreenAt path={path} params={params} />
        </main>
      </div>
    );
  }
  return (
    <div class="frame narrow" data-layout="narrow">
      <main class="content" data-path={state.tab}>
        <ScreenAt path={state.tab} params={{}} />
      </main>
      <nav class="tabbar" aria-label="Tabs">
        <Tabs iconSize={24} current={state.tab} />
      </nav>
      {top ? (
        <div class="stack-layer" data-path={top.pathname} key={`${state.stack.length}:${top.pathname}`}>
          <ScreenAt path={top.pathname} params={top.params} />
        </div>
      ) : null}
    </div>
  );
}

// ---- status banner --------------------------------------------------------------------

function firewallLine(fw: { kind: unknown; state: string; ports: unknown }): string {
  const kind = typeof fw.kind === "string" && fw.kind !== "" ? ` (${fw.kind})` : "";
  const ports = Array.isArray(fw.ports) ? fw.ports.join(", ") : String(fw.ports ?? "");
  return fw.state === "needs_fix"
    ? `Your firewall${kind} is blocking discovery — ${ports} must be allowed inbound on your local network`
    : `Discovery may be blocked by your firewall${kind} — ${ports} must be allowed inbound on your local network`;
}

/** A core that did not open: why, in the page's error texts, handed once to the error sink. */
function BootFailedBanner({ error }: { error: unknown }) {
  const text = useMemo(() => textWithCode(error), [error]);
  return (
    <div class="banner boot-failed" role="alert" data-banner="boot-failed">
      <span class="tag">NOT STARTED</span>
      <span>Pellun could not start: {text}</span>
    </div>
  );
}

export function StatusBanner() {
  const { boot } = usePage();
  const notice = useStore(accountGone);
  const settings = useStore(boot.stores.settings);
  const account = useStore(boot.stores.account);
  const phase = useStore(boot.phase);
  const bootError = useStore(boot.bootError);
  if (phase === "boot-failed") return <BootFailedBanner error={bootError} />;
  if (notice?.kind === "suspended") {
    return (
      <div class="banner suspended" role="status" data-banner="suspended">
        <span class="tag">SUSPENDED</span>
        <span>
          An operator suspended this account. Sending through the server, the mailbox and share links are refused until it is
          lifted; devices on this network still work.
        </span>
      </div>
    );
  }
  if (settings.firewall) {
    const Firewall = firewallBanner();
    return Firewall ? (
      <Firewall />
    ) : (
      <div class="banner firewall" role="status" data-banner="firewall">
        <span class="tag">FIREWALL</span>
        <span>{firewallLine(settings.firewall)}</span>
      </div>
    );
  }
  if (!account.serverConnected && account.mode !== "guest") {
    return (
      <div class="banner offline" role="status" data-banner="offline">
        <span class="tag">OFFLINE</span>
        <span>Not connected to the server. Devices on this network still work; friends and your other devices cannot reach you.</span>
      </div>
    );
  }
  return null;
}

// ---- onboarding redirect --------------------------------------------------------------

export const ONBOARDING_DELAY_MS = 2000;

/** Whether the onboarding redirect takes over the page. */
export function needsOnboarding(account: { hasAccount: boolean; mode: string; revoked: boolean }): boolean {
  return !account.hasAccount && account.mode !== "guest" && !account.revoked;
}

export function OnboardingRedirect() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const state = useStore(router.state);
  const firstRender = useRef(Date.now());
  const settled = useRef(false);
  const needs = needsOnboarding(account);
  const path = currentPath(state);
  if (account.hasAccount || account.mode === "guest") settled.current = true;

  useEffect(() => {
    if (!needs || isOnboardingPath(path)) return;
    const go = () => {
      if (isOnboardingPath(router.path())) return;
      router.reset();
      router.push("/auth/welcome");
      settled.current = true;
    };
    if (settled.current) {
      go();
      return;
    }
    const wait = Math.max(0, ONBOARDING_DELAY_MS - (Date.now() - firstRender.current));
    const h = window.setTimeout(go, wait);
    return () => window.clearTimeout(h);
  }, [needs, path, router]);
  return null;
}

// ---- deep-link intake -----------------------------------------------------------------

const SHARE_ACCEPT = "/transfer/share-accept";

export function DeepLinkIntake() {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const onboarding = needsOnboarding(account);
  // While onboarding runs, a link waits here: the redirect would reset it away.
  const waiting = useRef(onboarding);
  const held = useRef<string | null>(null);
  waiting.current = onboarding;
  useEffect(() => {
    if (onboarding || held.current === null) return;
    const shareId = held.current;
    held.current = null;
    if (router.path() !== SHARE_ACCEPT) router.push({ pathname: SHARE_ACCEPT, params: { shareId } });
  }, [onboarding, router]);
  useEffect(() => {
    const open = (shareId: unknown) => {
      if (typeof shareId !== "string" || shareId === "") return;
      if (waiting.current) {
        held.current = shareId;
        return;
      }
      if (router.path() === SHARE_ACCEPT) return;
      router.push({ pathname: SHARE_ACCEPT, params: { shareId } });
    };
    boot.backend.actions.takeDeepLink().then(open, (e: unknown) => boot.report("takeDeepLink", e));
    let unsubscribe: (() => void) | null = null;
    let gone = false;
    void boot.backend.actions.subscribeEvents((ev: { type: string; shareId?: unknown }) => {
      if (ev.type === "deep-link") open(ev.shareId);
    }).then((u: () => void) => {
      if (gone) u();
      else unsubscribe = u;
    });
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [boot, router]);
  return null;
}

// ---- lock gate ------------------------------------------------------------------------

function LockScreen({ lock }: { lock: LockController }) {
  const { boot } = usePage();
  const [pin, setPin] = useState("");
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLFormElement>(null);
  useEffect(() => input.current?.focus(), []);
  // The PIN field is all the keyboard reaches while locked: Tab stays on it,
  // a key aimed anywhere else (a screen's own shortcut) goes nowhere, and
  // focus that lands elsewhere comes back to it.
  useEffect(() => {
    const inside = (t: EventTarget | null) => t instanceof Node && !!box.current && box.current.contains(t);
    const keys = (e: KeyboardEvent) => {
      if (e.key === "Tab" || !inside(e.target)) {
        e.preventDefault();
        e.stopImmediatePropagation();
        input.current?.focus();
      }
    };
    const focus = (e: FocusEvent) => {
      if (!inside(e.target)) input.current?.focus();
    };
    window.addEventListener("keydown", keys, true);
    window.addEventListener("keypress", keys, true);
    window.addEventListener("keyup", keys, true);
    document.addEventListener("focusin", focus, true);
    return () => {
      window.removeEventListener("keydown", keys, true);
      window.removeEventListener("keypress", keys, true);
      window.removeEventListener("keyup", keys, true);
      document.removeEventListener("focusin", focus, true);
    };
  }, []);
  // A ref, not the state: two Returns before a render must not start two checks.
  const busy = useRef(false);
  // A Return pressed while a check is out: the PIN in the field then goes as
  // soon as that check ends (unless it unlocked).
  const again = useRef(false);
  const unlock = async () => {
    if (busy.current) {
      again.current = true;
      return;
    }
    busy.current = true;
    // The field empties as the PIN goes to be checked, not when the answer
    // comes: keys typed meanwhile are the next try and must not be wiped.
    const typed = input.current?.value ?? pin;
    setPin("");
    setChecking(true);
    setError(null);
    let ok = false;
    try {
      ok = await boot.backend.actions.verifyAppPin(typed);
      if (ok) lock.unlocked(Date.now());
      else setError("Wrong PIN.");
    } catch (e) {
      setError(pinErrorText(e));
    } finally {
      busy.current = false;
      setChecking(false);
    }
    if (again.current) {
      again.current = false;
      if (!ok) void unlock();
    }
  };
  return (
    <div class="lock" data-screen="lock" role="dialog" aria-modal="true" aria-label="Pellun is locked">
      <form
        ref={box}
        class="box"
        onSubmit={(e) => {
          e.preventDefault();
          void unlock();
        }}
      >
        <div class="caption">LOCKED</div>
        <h1>Enter your PIN</h1>
        <p>Pellun is locked on this device. Transfers already running keep going.</p>
        <input
          ref={input}
          type="password"
          inputMode="numeric"
          autocomplete="off"
          aria-label="PIN"
          value={pin}
          onKeyDown={(e) => {
            // The Unlock button is off during a check, so the form would not
            // take this Return on its own.
            if (e.key === "Enter" && busy.current) {
              e.preventDefault();
              void unlock();
            }
          }}
          onInput={(e) => {
            setPin((e.target as HTMLInputElement).value);
            // What is typed now is a new try: the last one's verdict goes.
            if (!checking) setError(null);
          }}
        />
        <button class="btn primary" type="submit" tabIndex={-1} disabled={checking}>
          {checking ? "Checking…" : "Unlock"}
        </button>
        {error ? <div class="error-text">{error}</div> : null}
        <div class="caption foot">PIN CHECKED ON THIS DEVICE · NEVER SENT ANYWHERE</div>
      </form>
    </div>
  );
}

export function LockGate({ children }: { children: ComponentChildren }) {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  const lock = useMemo(() => new LockController(Date.now()), []);
  useStore(lock.state);
  lock.settings(settings.appPinSet, settings.autoLockMinutes);

  useEffect(() => pinSavedHere.subscribe(() => lock.unlocked(Date.now())), [lock]);
  useEffect(() => {
    const activity = () => lock.activity(Date.now());
    const events = ["pointerdown", "keydown", "wheel", "touchstart", "focus"];
    for (const e of events) window.addEventListener(e, activity, { passive: true });
    const vis = () => (document.visibilityState === "visible" ? lock.shown(Date.now()) : lock.hidden(Date.now()));
    document.addEventListener("visibilitychange", vis);
    const tick = window.setInterval(() => lock.tick(Date.now()), LOCK_TICK_MS);
    return () => {
      for (const e of events) window.removeEventListener(e, activity);
      document.removeEventListener("visibilitychange", vis);
      window.clearInterval(tick);
    };
  }, [lock]);

  // A core that did not open has no PIN to ask for: the screens render
  // from their initial values.
  const phase = useStore(boot.phase);
  const view = phase === "boot-failed" ? "unlocked" : lock.view();
  if (view === "starting") {
    return (
      <div class="starting caption" data-screen="starting">
        STARTING…
      </div>
    );
  }
  // What the lock covers stays mounted (a half-typed message survives), but
  // out of reach: no focus, no input, nothing a screen reader reads.
  const locked = view === "locked";
  return (
    <Fragment>
      <div class="under-lock" data-under-lock inert={locked} aria-hidden={locked ? "true" : undefined}>
        {children}
      </div>
      {locked ? <LockScreen lock={lock} /> : null}
    </Fragment>
  );
}

// ---- the whole frame ------------------------------------------------------------------

registerOverlay("router-view", RouterView);
registerOverlay("onboarding-redirect", OnboardingRedirect);
registerOverlay("deep-link-intake", DeepLinkIntake);
registerOverlay("toast", Toast);

function Slot({ slot }: { slot: OverlaySlot }) {
  if (slot === "status-banner") return <StatusBanner />;
  const C = overlayFor(slot);
  return C ? <C /> : null;
}

export function Frame() {
  const { popup } = usePage();
  const slots = OVERLAY_SLOTS.filter((s) => !(popup && FULL_PAGE_ONLY.has(s)));
  const [first, ...gated] = slots;
  return (
    <Fragment>
      <Slot slot={first} />
      <LockGate>
        {gated.map((s) => (
          <Slot key={s} slot={s} />
        ))}
      </LockGate>
    </Fragment>
  );
}

