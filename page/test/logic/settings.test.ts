import assert from "node:assert/strict";
import { test } from "node:test";
import { createBootstrap } from "../../src/backend/backend";
import { exportText, journalEntries, pinProblem } from "../../src/backend/settings-actions";
import { FakeEnv, nativeWith, settle } from "./fake";

async function booted() {
  const native = nativeWith({ account: false });
  const env = new FakeEnv();
  const boot = createBootstrap(native, env);
  await boot.start();
  await settle();
  for (const c of ["set_nearby_visible", "set_auto_delete_days", "set_auto_lock_minutes", "set_read_receipts", "set_presence_online", "set_run_in_background", "clipboard_set_enabled"])
    native.on(c, null);
  return { native, boot, a: boot.backend.actions };
}

test("updateSettings applies the keys it knows in order, refreshes, then names the others", async () => {
  const { native, a } = await booted();
  const mark = native.calls.length;
  await assert.rejects(a.updateSettings({ visible: true, theme: "dark" }), { message: "No desktop setting behind: theme" });
  const after = native.calls.slice(mark);
  assert.deepEqual(after[0], { cmd: "set_nearby_visible", args: { visible: true, timeoutSecs: 0 } });
  assert.ok(after.some((c) => c.cmd === "get_download_dir"), "the settings were read again before the failure");

  const order = native.calls.length;
  await a.updateSettings({ presenceOnline: false, autoDeleteDays: 0, autoLockMinutes: 15, readReceipts: true, runInBackground: null });
  const sent = native.calls.slice(order).filter((c) => c.cmd.startsWith("set_"));
  assert.deepEqual(sent, [
    { cmd: "set_auto_delete_days", args: { days: null } },
    { cmd: "set_auto_lock_minutes", args: { minutes: 15 } },
    { cmd: "set_read_receipts", args: { on: true } },
    { cmd: "set_presence_online", args: { on: false } },
  ]);
});

test("the download folder dialog opens where files go now", async () => {
  const { native, a } = await booted();
  native.on("set_download_dir", null);
  native.dialogPaths = ["/srv/incoming"];
  assert.equal(await a.chooseDownloadDir(), "/srv/incoming");
  assert.deepEqual(native.dialogsOpened.at(-1), { directory: true, multiple: false, title: undefined, defaultPath: "/home/u/Downloads" });
  assert.deepEqual(native.calls.filter((c) => c.cmd === "set_download_dir").at(-1)?.args, { path: "/srv/incoming" });
  native.dialogPaths = null;
  assert.equal(await a.chooseDownloadDir(), null, "a cancelled dialog changes nothing");
  assert.equal(native.count("set_download_dir"), 1);
});

test("a new PIN is checked before any command", () => {
  const cases: [boolean, string, string, string, string | null][] = [
    [false, "", "123", "123", "Use between 4 and 64 characters."],
    [false, "", "x".repeat(65), "x".repeat(65), "Use between 4 and 64 characters."],
    [false, "", "1234", "1243", "The two entries do not match."],
    [true, "", "1234", "1234", "Enter your current PIN."],
    [false, "", "1234", "1234", null],
    [true, "9999", "x".repeat(64), "x".repeat(64), null],
    // Counted in UTF-8 bytes, as the native side counts: two-byte characters
    // fit up to 32, and a three-byte one counts three.
    [false, "", "é".repeat(32), "é".repeat(32), null],
    [false, "", "é".repeat(33), "é".repeat(33), "Use between 4 and 64 characters."],
    [false, "", "é".repeat(40), "é".repeat(40), "Use between 4 and 64 characters."],
    [false, "", "€1", "€1", null],
  ];
  for (const [has, cur, next, confirm, want] of cases) assert.equal(pinProblem(has, cur, next, confirm), want, `${has} ${next.length}`);
});

test("the diagnostics export stops below its limit and says how many it left out", () => {
  const raw = Array.from({ length: 5000 }, (_, i) => ({
    ts_ms: 1_750_000_000_000 + i,
    level: i % 7 === 0 ? "nonsense" : "warn",
    action: "pn::svc::x",
    reason: "r".repeat(60),
    context_lines: ["a", 3, "b"],
    code: i % 2 ? "E-2001" : null,
  }));
  const entries = journalEntries(raw);
  assert.equal(entries[0].tsMs, 1_750_000_000_000 + 4999, "newest first");
  assert.equal(entries.find((e) => e.tsMs === 1_750_000_000_000)?.level, "error", "an unknown level reads as error");
  assert.deepEqual(entries[0].contextLines, ["a", "b"]);
  const text = exportText(entries, "/home/u/.local/share/pellun/error-journal.jsonl");
  assert.ok(text.length < 120000, String(text.length));
  assert.ok(text.startsWith("Pellun diagnostics\n/home/u/.local/share/pellun/error-journal.jsonl\n\n["));
  const kept = (text.match(/^\[/gm) ?? []).length;
  assert.ok(kept > 100 && kept < 5000, String(kept));
  assert.ok(text.endsWith(`\n\n(${5000 - kept} older entries omitted from this export.)\n`), text.slice(-80));
  assert.ok(text.includes("] WARN pn::svc::x [E-2001]: r"));
  assert.ok(text.includes("\n    a\n    b"));
  // One long entry is kept whatever its size; none at all is just the header.
  assert.ok(exportText(journalEntries([{ ts_ms: 0, action: "a", reason: "x".repeat(200000) }]), "").includes("(no timestamp)"));
  assert.equal(exportText([], ""), "Pellun diagnostics\n\n");
});

test("the account is deleted only with six digits and the word, however it was typed", async () => {
  const { deleteConfirmed } = await import("../../src/screens/settings/delete-account");
  const cases: [string, string, boolean][] = [
    ["delete ", "123456", true],
    [" DELETE", "123456", true],
    ["delet", "123456", false],
    ["DELETE", "12345", false],
    ["DELETE", "12345a", false],
  ];
  for (const [typed, code, want] of cases) assert.equal(deleteConfirmed(typed, code), want, `${typed}|${code}`);
});

test("every settings and legal path the router knows has its screen, and the firewall banner its view", async () => {
  // Each screen registers itself when its module loads; one the tab forgets to import would show the placeholder.
  await import("../../src/screens/index");
  const { firewallBanner, screenBuilt } = await import("../../src/ui/registry");
  const { STACK_PATHS } = await import("../../src/ui/routes");
  const paths = ["/(tabs)/settings", ...STACK_PATHS.filter((p) => p.startsWith("/settings/") || p.startsWith("/legal/"))];
  assert.ok(paths.length > 15, String(paths.length));
  assert.deepEqual(paths.filter((p) => !screenBuilt(p)), []);
  assert.ok(firewallBanner());
});
