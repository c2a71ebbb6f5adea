// Registers with the server and starts the presence heartbeat, again every
// RETRY_DELAY_MS until one attempt gets through; a kick starts over.
import type { PageEnv, TimerHandle } from "./env";
import type { Stores } from "./state";

export const RETRY_DELAY_MS = 20000;

export type Retrier = ReturnType<typeof createRetrier>;

export function createRetrier(ctx: {
  env: PageEnv;
  stores: Stores;
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  setConnected(on: boolean): void;
  refresh: { account(): Promise<void>; serverGroups(): Promise<void> };
}) {
  const { env, stores, call, setConnected } = ctx;
  const refreshAccount = () => ctx.refresh.account();
  const refreshServerGroups = () => ctx.refresh.serverGroups();
  let retryGen = 0;
  let retryTimer: TimerHandle | null = null;
  let retryAttempts = 0;
  const connected = () => stores.account.get().serverConnected;

  async function attempt(gen: number): Promise<void> {
    if (gen !== retryGen || connected()) return;
    retryTimer = null;
    try {
      if ((await call("has_account")) !== true) return;
      if (gen !== retryGen) return;
      await call("register_with_server");
      await call("start_presence_heartbeat");
    } catch (e) {
      if (gen !== retryGen || connected()) return;
      retryAttempts++;
      if (retryAttempts === 1 || retryAttempts % 5 === 0) {
        env.console.log(`[pellun] auto-register/heartbeat failed (attempt ${retryAttempts}); retrying in ${RETRY_DELAY_MS}ms`, e);
      }
      retryTimer = env.setTimeout(() => void attempt(gen), RETRY_DELAY_MS);
      return;
    }
    if (gen !== retryGen) return;
    retryAttempts = 0;
    setConnected(true);
    await refreshAccount();
    await refreshServerGroups();
  }

  return {
    kick(): Promise<void> {
      retryGen++;
      if (retryTimer !== null) env.clearTimeout(retryTimer);
      retryTimer = null;
      retryAttempts = 0;
      return attempt(retryGen);
    },
    cancel(): void {
      retryGen++;
      if (retryTimer !== null) env.clearTimeout(retryTimer);
      retryTimer = null;
    },
  };
}
