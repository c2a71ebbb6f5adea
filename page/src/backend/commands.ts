// The page's way to the native side: the command wrappers (a part that is
// not built is asked once; debug lines when the journal level is debug), the
// server calls whose failures become user texts, and the journal.
import { GENERIC_TEXT, messageOf, serverWrapped, setErrorTextSink } from "../errors/classify";
import { DEFAULT_SERVER_URL } from "./config";
import type { NativePort, PageEnv } from "./env";
import { CHATTY_EVENTS, errorCodeText, formatArgs, isNotBuilt, UNLOGGED_COMMANDS } from "./logging";

type Obj = Record<string, unknown>;

/** An action's failure as the screens see it: the user text, with the code kept. */
export class ActionError extends Error {
  constructor(
    message: string,
    readonly errorCode: string | undefined,
    readonly kind: string | null,
    readonly raw: unknown,
    readonly notFound = false,
  ) {
    super(message);
  }
}

function cutError(text: string): string {
  return text.length > 200 ? text.slice(0, 199) + "…" : text;
}

export type Commands = ReturnType<typeof createCommands>;

export function createCommands(native: NativePort, env: PageEnv) {
  // ---- journal and reported failures -------------------------------------------------
  let logLevel = "warn";
  const debugOn = () => logLevel === "debug";

  function journal(level: string, tag: string, message: string): void {
    native.invoke("error_journal_append", { level, tag, message }).catch(() => {});
  }

  let journalSink = false;
  let inSink = false;
  function sinkText(text: string): void {
    if (inSink) return;
    inSink = true;
    try {
      if (journalSink) journal("error", "ui", text);
    } finally {
      inSink = false;
    }
  }
  setErrorTextSink(sinkText);

  /** A failure the page only reports. A part that is not built is no failure: the console only. */
  function report(what: string, err: unknown): void {
    env.console.error(`[newui-backend] ${what} failed (non-fatal):`, err);
    if (!isNotBuilt(err)) sinkText(`${what}: ${cutError(messageOf(err))}`);
  }

  // ---- command wrappers --------------------------------------------------------------
  // A command that answered "not built" is asked once: later calls get the
  // same answer without a trip to the native side.
  const notBuilt = new Map<string, unknown>();
  async function invokeOnce(cmd: string, args: Obj): Promise<unknown> {
    if (notBuilt.has(cmd)) throw notBuilt.get(cmd);
    try {
      return await native.invoke(cmd, args);
    } catch (e) {
      if (isNotBuilt(e)) notBuilt.set(cmd, e);
      throw e;
    }
  }

  async function call(cmd: string, args: Obj = {}): Promise<unknown> {
    const log = debugOn() && !UNLOGGED_COMMANDS.has(cmd) && !notBuilt.has(cmd);
    if (log) journal("debug", "ffi::call", `${cmd}(${formatArgs(args)})`);
    const started = env.now();
    try {
      const r = await invokeOnce(cmd, args);
      if (log) journal("debug", "ffi::call", `${cmd} -> ok dur_ms=${env.now() - started}`);
      return r;
    } catch (e) {
      if (log) journal("debug", "ffi::call", `${cmd} -> ${errorCodeText(e)}`);
      throw e;
    }
  }
  const plain = (cmd: string, args: Obj = {}) => invokeOnce(cmd, args);

  const lastChatty = new Map<string, number>();
  function listenLogged(event: string, h: (p: unknown) => void): () => void {
    return native.listen(event, (payload) => {
      if (debugOn()) {
        const now = env.now();
        const last = lastChatty.get(event);
        if (!CHATTY_EVENTS.has(event) || last === undefined || now - last >= 1000) {
          if (CHATTY_EVENTS.has(event)) lastChatty.set(event, now);
          journal("debug", "ffi::event", `${event} ${formatArgs(payload)}`);
        }
      }
      h(payload);
    });
  }

  async function ensureServerUrl(): Promise<void> {
    try {
      await call("set_server_url", { url: DEFAULT_SERVER_URL });
    } catch (e) {
      report("setServerUrl", e);
    }
  }

  /** Runs a command that reaches the servers; failures become user texts. */
  async function serverCall(cmd: string, args: Obj = {}): Promise<unknown> {
    try {
      return await call(cmd, args);
    } catch (e) {
      // A part this program does not have says so, not "something went wrong".
      if (isNotBuilt(e)) throw e;
      const w = serverWrapped(e);
      if (w.text === GENERIC_TEXT) env.console.log("[pellun] unclassified server error:", messageOf(e));
      throw new ActionError(w.text, w.code ?? undefined, w.kind, e);
    }
  }

  /** The user and e-mail look-ups: user text, and a "not found" mark. */
  async function lookupCall(cmd: string, args: Obj): Promise<unknown> {
    try {
      return await call(cmd, args);
    } catch (e) {
      const w = serverWrapped(e);
      // The core writes the text behind its kind's own ("internal error: handle not verified: …").
      throw new ActionError(w.text, w.code ?? undefined, w.kind, e, messageOf(e).includes("handle not verified:"));
    }
  }

  return {
    debugOn,
    /** The journal's level as the native side answered it. */
    setLogLevel(level: string): void {
      logLevel = level;
    },
    journal,
    /** Reported failures also go to the journal, once it is known to be there. */
    enableJournalSink(): void {
      journalSink = true;
    },
    report,
    call,
    plain,
    listenLogged,
    ensureServerUrl,
    serverCall,
    lookupCall,
  };
}
