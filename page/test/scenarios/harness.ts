// The scenario harness: the built page in headless Chromium against a fake
// shell behind the same bridge the real shell provides
// (window.webkit.messageHandlers.pellun and window.__pellunEvent).
// Screenshots go to PAGE_SCREENSHOTS. Importing it opens the browser for the file's tests.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import { createRequire } from "node:module";
import type { BrowserContext, Page } from "playwright-core";

// Loaded from the page's own node_modules wherever the bundled test lies.
const { chromium } = createRequire(join(process.env.PAGE_DIR ?? process.cwd(), "package.json"))("playwright-core") as typeof import("playwright-core");

const dist = resolve(process.env.PAGE_DIST || "dist");
const shots = resolve(process.env.PAGE_SCREENSHOTS || join(tmpdir(), "pellun-page-shots"));
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 420, height: 800 };

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

let server: Server;
let origin = "";
let context: BrowserContext;
let profile = "";

before(async () => {
  statSync(join(dist, "index.html"));
  mkdirSync(shots, { recursive: true });
  server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    let p = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    if (p === "/" || p === "") p = "/index.html";
    const file = join(dist, p);
    try {
      if (!file.startsWith(dist)) throw new Error("outside");
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(readFileSync(join(dist, "index.html")));
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const addr = server.address();
  origin = `http://127.0.0.1:${typeof addr === "object" && addr ? addr.port : 0}`;
  profile = mkdtempSync(join(tmpdir(), "pellun-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: WIDE,
  });
  // Nothing leaves the machine: only the local page server answers.
  await context.route("**/*", (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()));
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

/** `hold`: the answer waits until the test calls `release(page, cmd)`, as a
 * command that waits on the other side does. */
export type Answer = ({ ok: true; value?: unknown } | { ok: false; error: unknown }) & { hold?: boolean };
export interface FakeConfig {
  label?: string;
  answers: Record<string, Answer | Answer[]>;
  storage?: Record<string, string>;
  /** The paths the open-file dialog answers (none: cancelled). */
  openDialog?: string[];
}

export const notBuilt = (subsystem: string): Answer => ({
  ok: false,
  error: { code: "Internal", message: `${subsystem} is not built in this program yet` },
});

export function answersFor(opts: { account: boolean; pin?: boolean; serverLive?: boolean }): Record<string, Answer> {
  const ok = (value: unknown = null): Answer => ({ ok: true, value });
  const self = "a".repeat(64);
  return {
    new_core: ok(),
    has_account: ok(opts.account),
    get_account_id: ok("b".repeat(64)),
    get_device_id: ok(self),
    get_self_cert: ok({ name: "Desk", deviceId: self, isSelf: true }),
    server_link_status: ok({ registered: opts.account, account_id: "", handles: ["sam@example.org"], username: "sam", revoked: false, server_live: opts.serverLive ?? true, last_friend_reconcile_secs: 0 }),
    list_devices: ok([{ deviceKey: "k1", deviceId: self, name: "Desk", isSelf: true }]),
    list_unified_devices: ok([]),
    friends_snapshot: ok([]),
    list_transfer_history: ok([]),
    clipboard_history: ok([]),
    list_groups: ok([]),
    app_pin_set: ok(opts.pin ?? false),
    auto_lock_minutes: ok(null),
    get_os_device_name: ok("Desk"),
    take_deep_link: ok(null),
    firewall_status: ok({ kind: "ufw", state: "ok", ports: [] }),
    error_journal_path: ok("/tmp/x/error-journal.jsonl"),
    journal_level: ok("warn"),
    error_journal_append: ok(),
    start_receiver: ok(),
    start_discovery: ok(),
    set_ble_visible: ok(),
    start_ble_control: ok(),
    set_server_url: ok(),
    register_with_server: ok(),
    start_presence_heartbeat: ok(),
    set_app_foreground: ok(),
    // Commands of subsystems this program does not have yet.
    register_clipboard_listener: ok(),
    list_friend_requests: notBuilt("friends"),
    list_mailbox_batches: notBuilt("mailbox"),
    refresh_groups: notBuilt("groups"),
    get_server_roster: notBuilt("account server client"),
  };
}

// Runs in the page before its scripts: the fake shell.
function installFakeShell(cfg: FakeConfig): void {
  const w = window as any;
  w.__fake = { calls: [] as { cmd: string; args: unknown }[], emitted: [] as unknown[], dialogs: [] as unknown[], answers: cfg.answers, openDialog: cfg.openDialog ?? null, held: {} as Record<string, (() => void)[]> };
  if (cfg.storage) for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  w.__PELLUN_SHELL__ = { label: cfg.label ?? "main", key: "test-key" };
  w.webkit = {
    messageHandlers: {
      pellun: {
        postMessage(msg: any) {
          if (msg.key !== "test-key") return Promise.reject(new Error("bad invoke key"));
          if (msg.op === "emit") {
            w.__fake.emitted.push({ event: msg.event, payload: msg.payload });
            return Promise.resolve({ ok: true, value: null });
          }
          if (msg.op === "message_dialog") {
            // With the screens it was raised over, so a test can tell what showed first.
            const over = [...document.querySelectorAll("[data-screen]")].map((e) => e.getAttribute("data-screen"));
            w.__fake.dialogs.push({ title: msg.title, message: msg.message, kind: msg.kind, over });
            return Promise.resolve({ ok: true, value: true });
          }
          if (msg.op === "open_dialog") return Promise.resolve({ ok: true, value: w.__fake.openDialog ?? null });
          w.__fake.calls.push({ cmd: msg.cmd, args: msg.args });
          // A list answers one call each, its last entry every call after.
          const given = w.__fake.answers[msg.cmd];
          const a = Array.isArray(given) ? (given.length > 1 ? given.shift() : given[0]) : given;
          const reply = a ? { ok: a.ok, value: a.value, error: a.error } : { ok: false, error: `Command ${msg.cmd} not found` };
          if (a?.hold) return new Promise((r) => (w.__fake.held[msg.cmd] ??= []).push(() => r(reply)));
          return new Promise((r) => setTimeout(() => r(reply), 1));
        },
      },
    },
  };
}

export async function open(cfg: FakeConfig, viewport = WIDE): Promise<Page> {
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  await page.setViewportSize(viewport);
  await page.addInitScript(installFakeShell, cfg);
  page.on("pageerror", (e) => console.error("page error:", e));
  await page.goto(`${origin}/index.html`);
  return page;
}

export const calls = (page: Page): Promise<string[]> => page.evaluate(() => (window as any).__fake.calls.map((c: any) => c.cmd));
export const callArgs = (page: Page, cmd: string): Promise<unknown[]> =>
  page.evaluate((c) => (window as any).__fake.calls.filter((x: any) => x.cmd === c).map((x: any) => x.args), cmd);

/** Lets the held answers of `cmd` go. */
export async function release(page: Page, cmd: string): Promise<void> {
  await page.evaluate((c) => {
    const f = (window as any).__fake;
    for (const r of f.held[c] ?? []) r();
    f.held[c] = [];
  }, cmd);
}

export async function waitForCall(page: Page, cmd: string): Promise<void> {
  await page.waitForFunction((c) => (window as any).__fake.calls.some((x: any) => x.cmd === c), cmd);
}

export async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}
