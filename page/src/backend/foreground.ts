// The page coming to the front (shown, focused, back online, awake after a
// long gap): the core is told, and the mailbox and the friends are read again.
import { SHELL_FOCUS } from "../bridge/native";
import type { NativePort, PageEnv } from "./env";
import type { Refreshes } from "./refreshes";
import type { Stores } from "./state";

const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

export function createForeground(ctx: {
  native: NativePort;
  env: PageEnv;
  stores: Stores;
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  report(what: string, err: unknown): void;
  refresh: Refreshes;
}) {
  const { native, env, stores, call, report, refresh } = ctx;
  let lastMailboxEdge = -Infinity;
  async function foregroundEdge(): Promise<void> {
    try {
      await call("set_app_foreground", { isForeground: true });
    } catch (e) {
      report("setAppForeground", e);
    }
    if (env.now() - lastMailboxEdge >= 30000) {
      lastMailboxEdge = env.now();
      void refresh.mailbox();
    }
    if (stores.account.get().hasAccount) void refresh.convergeFriends();
  }

  function installForegroundEdge(): void {
    env.onVisibility((visible) => {
      if (visible) void foregroundEdge();
    });
    env.onOnline(() => void foregroundEdge());
    native.listen(SHELL_FOCUS, (p) => {
      if (obj(p).focused !== false) void foregroundEdge();
    });
    let lastTick = env.now();
    env.setInterval(() => {
      const now = env.now();
      const gap = now - lastTick;
      lastTick = now;
      if (gap >= 120000) void foregroundEdge();
    }, 10000);
  }

  return { foregroundEdge, installForegroundEdge };
}
