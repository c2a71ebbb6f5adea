// The nearby road in headless Chromium: welcome and guest mode, home, the
// nearby screen and its pairing prompt.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, calls, NARROW, open, shot, waitForCall, WIDE } from "./harness";

const PEER = "c".repeat(64);
const UNPAIRED = "d".repeat(64);
export const nearbyRows = [
  { key: "lan:1", device_id: PEER, display_name: "Kitchen laptop", device_type: "laptop", on_lan: true, paired: true },
  { key: "lan:2", device_id: UNPAIRED, display_name: "Nearby device · 7f3a", device_type: "phone", on_lan: true, paired: false },
  { key: "ble:99aa", device_id: null, display_name: "Hall tablet", device_type: "tablet", on_ble: true, paired: false },
];

/** A guest has no roster of its own devices. */
function guestAnswers() {
  const answers = answersFor({ account: false });
  answers.list_devices = { ok: true, value: [] };
  return answers;
}

const emit = (page: Page, name: string, payload: unknown) =>
  page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);

test("a fresh start shows the welcome screen; going on without an account starts the nearby side and shows home", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = guestAnswers();
    answers.list_unified_devices = { ok: true, value: nearbyRows };
    const page = await open({ answers, storage: { "pn.guestMode": "", "pn.nearbyVisible": "1" } }, viewport);
    await page.waitForSelector('[data-screen="welcome"]', { timeout: 6000 });
    const text = await page.locator('[data-screen="welcome"]').innerText();
    for (const line of [
      "Encrypted file & clipboard transfer. Direct between your devices.",
      "Create account",
      "I already have an account",
      "Quick share and transfers with nearby devices. Everything else needs an email and a username.",
    ]) {
      assert.ok(text.includes(line), line);
    }
    assert.ok(!(await calls(page)).includes("start_receiver"), "nothing nearby runs before the choice");
    await shot(page, `welcome-${width}`);
    await page.click("text=Continue without an account");
    await page.waitForSelector('[data-screen="home"]');
    await waitForCall(page, "start_discovery");
    const names = await calls(page);
    // The receiver, the stored visibility and discovery run for a guest; the account's steps do not.
    assert.ok(names.indexOf("start_receiver") < names.indexOf("set_nearby_visible"));
    assert.ok(names.indexOf("set_nearby_visible") < names.indexOf("start_discovery"));
    assert.deepEqual(await callArgs(page, "set_nearby_visible"), [{ visible: true, timeoutSecs: 0 }]);
    for (const n of ["register_with_server", "start_ble_control", "set_ble_visible"]) assert.ok(!names.includes(n), n);
    assert.equal(await page.evaluate(() => localStorage.getItem("pn.guestMode")), "1");
    const list = await page.locator('[data-list="devices"]').innerText();
    assert.match(list, /Kitchen laptop/);
    assert.match(list, /Hall tablet/);
    assert.equal(await page.locator(".reach-dot").count(), 3);
    assert.equal(await page.locator('[data-stat="online"]').innerText(), "3 ONLINE");
    await shot(page, `home-guest-${width}`);
    await page.close();
  }
});

test("a guest's start-up runs the receiver and discovery without the account's steps", async () => {
  const page = await open({ answers: guestAnswers(), storage: { "pn.guestMode": "1", "pn.nearbyVisible": "" } });
  await waitForCall(page, "start_discovery");
  const names = await calls(page);
  assert.ok(names.includes("start_receiver"));
  assert.ok(!names.includes("set_nearby_visible"), "visibility only comes back when it was stored");
  for (const n of ["register_with_server", "start_ble_control", "get_os_device_name"]) assert.ok(!names.includes(n), n);
  await page.close();
});

test("the nearby screen: scanning, discoverable switch, pairing a device by six words, confirm and cancel", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = guestAnswers();
    answers.list_unified_devices = { ok: true, value: nearbyRows };
    answers.start_nearby_discovery = { ok: true, value: null };
    answers.stop_nearby_discovery = { ok: true, value: null };
    answers.get_pairing_qr = { ok: true, value: "pn-nearby://pair?k=abc" };
    answers.begin_pairing = { ok: true, value: "pair-1" };
    answers.confirm_pairing_sas = { ok: true, value: null };
    answers.cancel_pairing = { ok: true, value: null };
    answers.set_nearby_visible = { ok: true, value: null };
    const page = await open({ answers, storage: { "pn.guestMode": "1", "pn.nearbyVisible": "" } }, viewport);
    await page.waitForSelector('[data-screen="home"]');
    await page.click("text=SHARE WITH SOMEONE NEARBY →");
    await page.waitForSelector('[data-screen="nearby"]');
    await waitForCall(page, "start_nearby_discovery");
    assert.equal(await page.locator("[data-scan-status]").innerText(), "SCANNING…");
    const list = await page.locator('[data-list="nearby"]').innerText();
    assert.match(list, /Nearby device · 7f3a/);
    assert.match(list, /Names appear after pairing\./);
    await page.waitForSelector("text=Full-screen, for their camera");

    // A device without a published key cannot be paired.
    await page.click('[data-key="ble:99aa"] [data-action="pair"]');
    await page.waitForSelector("text=Hall tablet has not published a device key yet — try again in a moment.");
    assert.ok(!(await calls(page)).includes("begin_pairing"));

    await page.click('[data-screen="nearby"] input[role="switch"]');
    await waitForCall(page, "set_nearby_visible");
    assert.deepEqual(await callArgs(page, "set_nearby_visible"), [{ visible: true, timeoutSecs: 0 }]);
    // Kept once the core has answered, which comes after the call itself.
    await page.waitForFunction(() => localStorage.getItem("pn.nearbyVisible") === "1", null, { timeout: 10_000 });

    await page.click('[data-key="lan:2"] [data-action="pair"]');
    await waitForCall(page, "begin_pairing");
    assert.deepEqual(await callArgs(page, "begin_pairing"), [{ deviceId: UNPAIRED }]);
    const sas = ["amber", "river", "lantern", "oak", "violet", "comet"];
    await emit(page, "onPairingSasReady", { pairing_id: "pair-1", device_id: UNPAIRED, sas });
    await page.waitForSelector('[data-overlay="pairing"][data-phase="sas"]');
    const prompt = page.locator('[data-overlay="pairing"]');
    assert.match(await prompt.innerText(), /PAIRING · STRANGER DEVICE/);
    assert.equal(await prompt.locator(".words li").count(), 6);
    // The words must be compared first: the button counts down.
    const confirm = prompt.locator('[data-action="confirm"]');
    assert.ok(await confirm.isDisabled());
    assert.match(await confirm.innerText(), /^Compare the words… [1-5]s$/);
    await shot(page, `pairing-words-${width}`);
    await page.waitForFunction(() => !(document.querySelector('[data-action="confirm"]') as HTMLButtonElement).disabled, null, { timeout: 7000 });
    assert.equal(await confirm.innerText(), "They match — pair");
    await confirm.click();
    await waitForCall(page, "confirm_pairing_sas");
    assert.deepEqual(await callArgs(page, "confirm_pairing_sas"), [{ pairingId: "pair-1", expectedSas: sas }]);
    await emit(page, "onPairingWaiting", { pairingId: "pair-1", deviceId: UNPAIRED });
    await page.waitForSelector('[data-overlay="pairing"][data-phase="waiting"]');
    await emit(page, "onPairingVerified", { pairingId: "pair-1", deviceId: UNPAIRED });
    await page.waitForSelector('[data-overlay="pairing"][data-phase="verified"]');
    assert.match(await prompt.innerText(), /Nearby device · 7f3a is paired\. It can now ask to send you files/);
    await shot(page, `pairing-verified-${width}`);
    await prompt.locator('[data-action="done"]').click();
    await page.waitForSelector('[data-overlay="pairing"]', { state: "detached" });

    // A second pairing, cancelled at the words.
    await emit(page, "onPairingSasReady", { pairing_id: "pair-2", device_id: UNPAIRED, sas });
    await prompt.locator('[data-action="cancel"]').click();
    await page.waitForSelector('[data-overlay="pairing"]', { state: "detached" });
    await waitForCall(page, "cancel_pairing");
    assert.deepEqual(await callArgs(page, "cancel_pairing"), [{ pairingId: "pair-2" }]);

    // A failed pairing started here shows its error on the screen and in the prompt.
    await emit(page, "onPairingSasReady", { pairing_id: "pair-1", device_id: UNPAIRED, sas });
    await emit(page, "onPairingFailed", { pairingId: "pair-1", reason: { code: "Protocol", message: "peer closed the pairing" } });
    await page.waitForSelector('[data-overlay="pairing"][data-phase="failed"]');
    assert.match(await prompt.innerText(), /Nothing was trusted\. You can try pairing again\./);
    await prompt.locator('[data-action="close"]').click();

    await emit(page, "onNearbyDiscoveryStopped", { reason: { message: "radio off" } });
    await page.waitForSelector("text=SCAN STOPPED · radio off");
    await shot(page, `nearby-${width}`);
    await page.keyboard.press("Alt+ArrowLeft");
    await waitForCall(page, "stop_nearby_discovery");
    await page.close();
  }
});

test("a not-built nearby side: the screen shows its empty states, no error", async () => {
  const page = await open({ answers: guestAnswers(), storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector('[data-screen="home"]');
  assert.equal(await page.locator('[data-list="devices"]').innerText(), "NO ONE HERE YET");
  await page.evaluate(() => {
    const nb = { ok: false, error: { code: "Internal", message: "nearby pairing is not built in this program yet" } };
    Object.assign((window as any).__fake.answers, { start_nearby_discovery: nb, get_pairing_qr: nb, stop_nearby_discovery: nb });
  });
  await page.click("text=SHARE WITH SOMEONE NEARBY →");
  await page.waitForSelector('[data-screen="nearby"]');
  await page.waitForSelector("text=NOT SCANNING");
  await page.waitForSelector("text=NO CODE YET");
  assert.equal(await page.locator('[data-screen="nearby"] .error-text').count(), 0);
  assert.match(await page.locator('[data-screen="nearby"]').innerText(), /NO NEARBY DEVICES YET — THE OTHER DEVICE MUST BE DISCOVERABLE TOO/);
  await page.close();
});

test("device screens: renaming waits for its command, removing another restarts discovery", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const answers = answersFor({ account: true });
    const self = "a".repeat(64);
    const other = "e".repeat(64);
    answers.list_devices = {
      ok: true,
      value: [
        { deviceKey: "0123456789abcdef0123456789abcdef99", deviceId: self, name: "Desk", isSelf: true },
        { deviceKey: "k2", deviceId: other, name: "Old laptop", last_active_at: Date.now() - 3 * 86400000, enrolledAt: Date.now() - 9 * 86400000 },
      ],
    };
    for (const c of ["set_device_display_name", "revoke_device_on_server", "remove_device", "stop_discovery"]) answers[c] = { ok: true, value: null };
    const page = await open({ answers, storage: { "pn.nameUserSet": "" } }, viewport);
    await page.waitForSelector('[data-list="devices"] [data-key="k2"]');
    await page.click('[data-list="devices"] .list-row >> text=Desk');
    await page.waitForSelector('[data-screen="device"]');
    const text = await page.locator('[data-screen="device"]').innerText();
    assert.match(text, /X25519 · 256-bit/);
    assert.match(text, /0123 4567 89ab cdef · 0123 4567 89ab cdef/);
    await shot(page, `device-${width}`);
    // The program renames: no disabled entry stands in for it.
    assert.equal(await page.locator('[data-unavailable="Rename device"]').count(), 0);
    await page.click('[data-frame-nav] [data-nav="back"]');
    await page.waitForSelector('[data-screen="device"]', { state: "detached" });

    await page.click('[data-list="devices"] [data-key="k2"]');
    await page.waitForSelector('[data-screen="device"]');
    assert.match(await page.locator('[data-screen="device"]').innerText(), /Added 9d ago/);
    const before = (await calls(page)).length;
    await page.click("text=Remove from account");
    await page.waitForSelector('[data-screen="device"]', { state: "detached" });
    const after = (await calls(page)).slice(before);
    const order = ["revoke_device_on_server", "remove_device", "stop_discovery", "start_discovery", "list_devices"];
    assert.deepEqual(after.filter((c) => order.includes(c)).slice(0, 5), order);
    const dialog = await page.evaluate(() => (window as any).__fake.dialogs.at(-1));
    assert.deepEqual(
      [dialog.title, dialog.message],
      [
        "Remove from account",
        "Old laptop will lose access to this account. This cannot be undone. The account gets a new key: your other " +
          "devices follow it by themselves. What the server kept for the account stays with the old key: verify " +
          "your e-mail addresses again and claim your username again; your friends, groups, mailbox items and share " +
          "links do not carry over.",
      ],
    );
    await page.close();
  }
});

test("a guest opens a nearby device's screen from the nearby list; what its system is stays unknown", async () => {
  const answers = guestAnswers();
  answers.list_unified_devices = { ok: true, value: nearbyRows };
  answers.start_nearby_discovery = { ok: true, value: null };
  answers.stop_nearby_discovery = { ok: true, value: null };
  answers.get_pairing_qr = { ok: true, value: "pn-nearby://pair?x=1" };
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector('[data-screen="home"]');
  await page.click("text=SHARE WITH SOMEONE NEARBY →");
  await page.click('[data-list="nearby"] [data-key="lan:1"] [data-action="open"]');
  const screen = page.locator('[data-screen="device"]');
  await screen.waitFor();
  assert.equal(await page.locator('[data-screen="needs-account"]').count(), 0);
  const text = await screen.innerText();
  assert.match(text, /Kitchen laptop/);
  assert.match(text, /Operating system\s+Unknown/);
  assert.match(text, /Unpair this device/);
  await page.waitForTimeout(400);
  await shot(page, "device-nearby-guest-narrow");
  await page.click('[data-frame-nav] [data-nav="back"]');
  await page.waitForSelector('[data-screen="nearby"]');
  await page.close();
});

test("a start whose saved pairings could not be read: Home and the nearby screen say so until put away", async () => {
  // The entry as a real core's journal holds it after its pairings.bin was set aside.
  const entry = { ts_ms: 1798568564319, level: "warn", action: "pn::svc::pairing", reason: "pairing record store unreadable, starting empty", context_lines: [], suppressed: 0, code: null };
  const older = { ts_ms: 1798568000000, level: "info", action: "pn::svc::core", reason: "core launched os=linux", context_lines: [], suppressed: 0, code: null };
  const answers: Record<string, any> = guestAnswers();
  answers.error_journal_read = { ok: true, value: [entry, older] };
  answers.start_nearby_discovery = { ok: true, value: null };
  answers.stop_nearby_discovery = { ok: true, value: null };
  answers.get_pairing_qr = { ok: true, value: "pn-nearby://x" };
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, WIDE);
  const note = page.locator('[data-screen="home"] [data-notice="pairings-lost"]');
  await note.waitFor();
  assert.match(await note.innerText(), /could not be read, so it starts with none\. Devices paired with it before cannot send to it until you pair with them again\./);
  await shot(page, "pairings-lost-home");
  await page.click("text=SHARE WITH SOMEONE NEARBY →");
  await page.waitForSelector('[data-screen="nearby"] [data-notice="pairings-lost"]');
  await page.click('[data-screen="nearby"] [data-notice="pairings-lost"] button:has-text("Got it")');
  await page.waitForSelector('[data-notice="pairings-lost"]', { state: "detached" });
  await page.close();
  // Put away, the same entry says nothing at the next start.
  const again = await open({ answers, storage: { "pn.guestMode": "1", "pn.pairingsLostSeen": String(entry.ts_ms) } }, WIDE);
  await again.waitForSelector('[data-screen="home"]');
  await waitForCall(again, "error_journal_read");
  await again.waitForTimeout(200);
  assert.equal(await again.locator('[data-notice="pairings-lost"]').count(), 0);
  await again.close();
});
