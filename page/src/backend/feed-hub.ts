// The UI feed the screens subscribe to: the native events that change no
// store, read into typed records, the peers' latest states replayed to a
// new subscriber.
import type { PageEnv } from "./env";
import { type FeedEvent, feedFromEvent, FEED_EVENTS, PeerStateKeeper } from "./feed";

export function createFeedHub(ctx: {
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listenLogged(event: string, h: (p: unknown) => void): () => void;
  report(what: string, err: unknown): void;
  env: PageEnv;
}) {
  const { call, listenLogged, report, env } = ctx;
  const feedListeners = new Set<(ev: FeedEvent) => void>();
  const peerState = new PeerStateKeeper();
  let feedInstalled = false;
  let peerPhaseRegistered = false;

  function publishFeed(ev: FeedEvent): void {
    for (const l of [...feedListeners]) {
      try {
        l(ev);
      } catch (e) {
        report("feed listener", e);
      }
    }
  }

  async function installFeed(): Promise<void> {
    if (!feedInstalled) {
      feedInstalled = true;
      for (const name of Object.keys(FEED_EVENTS)) {
        listenLogged(name, (payload) => {
          const ev = feedFromEvent(name, payload);
          if (ev && peerState.accept(ev)) publishFeed(ev);
        });
      }
    }
    if (!peerPhaseRegistered) {
      peerPhaseRegistered = true;
      try {
        await call("register_peer_phase_listener");
      } catch (e) {
        peerPhaseRegistered = false;
        env.console.error("[newui-backend] subscribeEvents listen failed (non-fatal):", e);
      }
    }
  }

  function subscribeEvents(listener: (ev: FeedEvent) => void): () => void {
    feedListeners.add(listener);
    void installFeed();
    const seen = peerState.latest();
    queueMicrotask(() => {
      for (const ev of seen) {
        if (!feedListeners.has(listener)) return;
        try {
          listener(ev);
        } catch (e) {
          report("feed listener", e);
        }
      }
    });
    return () => {
      feedListeners.delete(listener);
    };
  }

  return { subscribeEvents };
}
