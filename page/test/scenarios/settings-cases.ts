// The Settings tab in headless Chromium: a guest's rows, the privacy
// switches through updateSettings, the auto-delete "Never", the PIN's
// checks before any command, local storage and the firewall banner.
// Imported by page.test.ts, so the cases share its browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, calls, open, shot, waitForCall, type Answer } from "./harness";

const ok = (value: unknown = null): Answer => ({ ok: true, value });

async function settingsTab(page: Page): Promise<void> {
  await page.waitForSelector('[data-screen="home"]');
  await page.click('.tab[data-tab="/(tabs)/settings"]');
  await page.waitForSelector('[data-screen="settings"]');
}

function withAccount(): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: true });
  for (const c of ["set_read_receipts", "set_presence_online", "set_auto_delete_days", "set_auto_lock_minutes", "set_app_pin", "clear_app_pin"])
    answers[c] = ok();
  answers.read_receipts = ok(false);
  answers.auto_delete_days = ok(30);
  return answers;
}

test("a guest's Settings tab and Security screen hold only what a guest can do", async () => {
  const page = await open({ answers: answersFor({ account: false }), storage: { "pn.guestMode": "1" } });
  await settingsTab(page);
  const names = await page.locator('[data-screen="settings"] .list-row .name').allTextContents();
  assert.ok(names.includes("Create an account"), names.join(", "));
  for (const gone of ["Devices", "Usage", "Friends"]) assert.ok(!names.includes(gone), gone);
  for (const kept of ["Security & privacy", "Permissions", "Local storage", "About", "Report a problem"]) assert.ok(names.includes(kept), kept);
  await page.click('[data-screen="settings"] [data-action="security"]');
  await page.waitForSelector('[data-screen="security"]');
  for (const k of ["read-receipts", "presence", "clipboard"]) assert.equal(await page.locator(`[data-switch="${k}"]`).count(), 0, k);
  assert.equal(await page.locator('[data-action="recovery-phrase"]').count(), 0);
  assert.equal(await page.locator('[data-action="sign-out"]').count(), 0);
  assert.equal(await page.locator('[data-switch="pin"]').count(), 1);
  await shot(page, "settings-guest-security");
  // The browser's storage outlives the page: later cases start undecided again.
  await page.evaluate(() => localStorage.removeItem("pn.guestMode"));
  await page.close();
});

test("the privacy switches and the auto-delete choice go through their commands", async () => {
  const page = await open({ answers: withAccount() });
  await settingsTab(page);
  await page.click('[data-screen="settings"] [data-action="security"]');
  await page.waitForSelector('[data-screen="security"] [data-switch="read-receipts"]');
  await page.click('[data-switch="read-receipts"] input');
  await waitForCall(page, "set_read_receipts");
  assert.deepEqual(await callArgs(page, "set_read_receipts"), [{ on: true }]);
  assert.equal(await page.locator('[data-action="auto-delete"] .sub').textContent(), "After 30 days");
  await page.click('[data-action="auto-delete"]');
  await page.waitForSelector('[data-screen="auto-delete"]');
  await page.click('[data-screen="auto-delete"] [data-choice="0"]');
  await waitForCall(page, "set_auto_delete_days");
  assert.deepEqual(await callArgs(page, "set_auto_delete_days"), [{ days: null }]);
  await shot(page, "settings-auto-delete");
  await page.close();
});

test("a PIN of three characters is refused before any command; four are saved, and whoever typed them stays in", async () => {
  const answers = withAccount();
  answers.keystore_backend = ok("DesktopOsKeyring");
  answers.app_pin_set = ok(false);
  const page = await open({ answers });
  await settingsTab(page);
  await page.click('[data-screen="settings"] [data-action="security"]');
  // Where the key store's key is kept, in words.
  assert.equal(await page.locator('[data-row="keystore"]').textContent(), "KEYSTORE LOCKED TO YOUR USER ACCOUNT");
  await page.click('[data-switch="pin"] input');
  await page.waitForSelector('[data-screen="app-pin"]');
  await page.fill('[data-field="new"] input', "123");
  await page.fill('[data-field="confirm"] input', "123");
  await page.click('[data-screen="app-pin"] button.primary');
  await page.waitForSelector('[data-screen="app-pin"] [data-error-note]');
  assert.match((await page.locator('[data-screen="app-pin"] [data-error-note]').textContent()) ?? "", /Use between 4 and 64 characters\./);
  assert.ok(!(await calls(page)).includes("set_app_pin"));
  await page.fill('[data-field="new"] input', "2468");
  await page.fill('[data-field="confirm"] input', "2468");
  // From the save on, the core answers that a PIN is set.
  await page.evaluate(() => ((window as any).__fake.answers.app_pin_set = { ok: true, value: true }));
  await page.click('[data-screen="app-pin"] button.primary');
  await waitForCall(page, "set_app_pin");
  assert.deepEqual(await callArgs(page, "set_app_pin"), [{ pin: "2468" }]);
  await page.waitForSelector('[data-screen="security"]');
  await page.waitForFunction(() => (window as any).__fake.calls.filter((c: any) => c.cmd === "app_pin_set").length >= 2);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('[data-screen="lock"]').count(), 0, "the PIN just saved locked the page");
  await page.close();
});

test("local storage shows what storage_usage measured and what clearing freed", async () => {
  const answers = withAccount();
  answers.storage_usage = ok({ received_bytes: 2048, received_files: 2, staged_bytes: 350, staged_files: 3 });
  answers.clear_staged_cache = ok(350);
  const page = await open({ answers });
  await settingsTab(page);
  await page.click('[data-screen="settings"] [data-action="storage"]');
  await page.waitForSelector('[data-screen="storage"]');
  await page.waitForFunction(() => !document.querySelector('[data-row="cache"]')?.textContent?.includes("Measuring"));
  assert.match((await page.locator('[data-row="received"]').textContent()) ?? "", /2 files · /);
  assert.match((await page.locator('[data-row="cache"]').textContent()) ?? "", /3 files · /);
  assert.equal(await page.locator('[data-action="clear-history"]').isDisabled(), true, "an empty history cannot be cleared");
  await page.locator('[data-screen="storage"] button', { hasText: "Clear cache" }).click();
  await page.waitForSelector('[data-result="cache"]');
  assert.match((await page.locator('[data-result="cache"]').textContent()) ?? "", /^Freed /);
  await shot(page, "settings-storage");
  await page.close();
});

test("the firewall banner asks for the change and shows its answer", async () => {
  const answers = withAccount();
  answers.firewall_status = ok({ kind: "ufw", state: "needs_fix", ports: ["53317/udp", "53317/tcp"], allowed: false });
  answers.firewall_open_ports = ok("Opened 53317/udp, 53317/tcp for local networks only.");
  const page = await open({ answers });
  await page.waitForSelector('[data-banner="firewall"]');
  assert.match((await page.locator('[data-banner="firewall"]').textContent()) ?? "",
    /Your firewall \(ufw\) is blocking discovery — 53317\/udp, 53317\/tcp must be allowed inbound on your local network/);
  await page.locator('[data-banner="firewall"] button', { hasText: "Allow (asks for your admin password)" }).click();
  await page.waitForSelector('[data-result="firewall"]');
  assert.deepEqual(await callArgs(page, "firewall_open_ports"), [{}]);
  await page.close();
});

test("an account's Settings tab leads to Usage, read from the server with a card per lane", async () => {
  const answers = withAccount();
  answers.account_usage = ok({ account_id: "b".repeat(64), plan_id: "free", month: "2026-12", lanes: [
    { lane: "relay", used_bytes: 512, limit_bytes: 1024, metered: true },
    { lane: "mailbox", used_bytes: 10, limit_bytes: 0, metered: true },
    { lane: "lan", used_bytes: 0, limit_bytes: 0, metered: false },
  ] });
  const page = await open({ answers });
  await settingsTab(page);
  const names = await page.locator('[data-screen="settings"] .list-row .name').allTextContents();
  for (const shown of ["Devices", "Usage", "Security & privacy", "Local storage"]) assert.ok(names.includes(shown), shown);
  assert.ok(!names.includes("Create an account"));
  await page.click('[data-screen="settings"] [data-action="usage"]');
  await page.waitForSelector('[data-screen="usage"] [data-lane="relay"]');
  assert.equal(await page.locator('[data-row="month"]').textContent(), "2026-12 · free");
  assert.equal(await page.locator('[data-lane="relay"] .title').textContent(), "Relay");
  assert.match((await page.locator('[data-lane="mailbox"] .sub').textContent()) ?? "", / · no limit$/);
  assert.equal(await page.locator('[data-lane="lan"] .sub').textContent(), "not metered");
  assert.equal(await page.locator('[data-lane="relay"] .fill').count(), 1);
  await shot(page, "settings-usage");
  await page.close();
});

test("Diagnostics, seven taps away on About, exports 5000 long entries below the limit with the omitted count", async () => {
  const answers = withAccount();
  answers.core_version = ok("0.6.1");
  answers.clipboard_copy_text = ok();
  answers.error_journal_read = ok(Array.from({ length: 5000 }, (_, i) => ({
    ts_ms: 1_750_000_000_000 + i, level: "warn", action: "pn::svc::x", reason: "r".repeat(80), context_lines: ["ctx"], suppressed: 0, code: null,
  })));
  const page = await open({ answers });
  await settingsTab(page);
  await page.click('[data-screen="settings"] [data-action="about"]');
  await page.waitForSelector('[data-screen="about"] [data-value="core"]');
  for (let i = 0; i < 7; i++) await page.click('[data-screen="about"] [data-action="brand"]');
  await page.click('[data-screen="about"] [data-action="diagnostics"]');
  await page.waitForSelector('[data-screen="diagnostics"] [data-list="journal"] .card');
  await page.click('[data-screen="diagnostics"] [data-action="export"]');
  await waitForCall(page, "clipboard_copy_text");
  const [copied] = (await callArgs(page, "clipboard_copy_text")) as { text: string }[];
  assert.ok(copied.text.length < 120000, String(copied.text.length));
  assert.ok(copied.text.startsWith("Pellun diagnostics\n/tmp/x/error-journal.jsonl\n\n["), copied.text.slice(0, 80));
  assert.match(copied.text, /\n\n\(\d+ older entries omitted from this export\.\)\n$/);
  await page.close();
});
