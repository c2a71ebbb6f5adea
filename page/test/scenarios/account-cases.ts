// The account screens in headless Chromium: from Welcome to signed in,
// joining and adding a device, recovery, the profile, signing out and the
// notices. Each screen's texts are compared with fixtures/account-texts.json.
// Imported by page.test.ts, so the cases share its browser.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import type { Page } from "playwright-core";
import { answersFor, callArgs, calls, notBuilt, open, release, shot, waitForCall, type Answer } from "./harness";

const TEXTS: Record<string, string[]> = JSON.parse(
  readFileSync(join(process.env.PAGE_DIR ?? process.cwd(), "test", "scenarios", "fixtures", "account-texts.json"), "utf8"),
);
const SELF = "a".repeat(64);
const OTHER = "e".repeat(64);
const WORDS = ["lunar", "cactus", "ribbon", "ember", "walnut", "harbor"];
const PHRASE = "apple brave cedar delta eagle fable giant honey ivory jelly koala lemon";
const SHARED_CODE =
  "2 devices on this network offer that code (192.168.1.20:53319, 192.168.1.3:53319); choose the one you are joining from the list of devices offering to add you";
const ok = (value: unknown = null): Answer => ({ ok: true, value });
const fail = (code: string, message: string): Answer => ({ ok: false, error: { code, message } });

const emit = (page: Page, name: string, payload: unknown) => page.evaluate(([n, p]) => (window as any).__pellunEvent(n, p), [name, payload] as const);

/** From now on the fake native side answers `cmd` with `a`, as the core would after a change. */
const answerNow = (page: Page, cmd: string, a: Answer) => page.evaluate(([c, v]) => ((window as any).__fake.answers[c as string] = v), [cmd, a] as const);

/** Each text of the fixture's `key` is in what `selector` shows. */
async function hasTexts(page: Page, key: string, selector: string): Promise<void> {
  await page.waitForSelector(selector);
  const shown = ((await page.locator(selector).first().textContent()) ?? "").replace(/\s+/g, " ");
  const missing = TEXTS[key].filter((t) => !shown.includes(t));
  assert.deepEqual(missing, [], `${key} lacks these texts; it shows: ${shown}`);
}

const dialogs = (page: Page): Promise<{ title: string; message: string; over: string[] }[]> => page.evaluate(() => (window as any).__fake.dialogs);
const button = (page: Page, scope: string, label: string) => page.locator(`${scope} button`, { hasText: label }).first();

function noAccount(): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: false });
  answers.create_account = { ok: true, value: null, hold: true };
  answers.request_handle_otp = ok();
  answers.verify_handle_otp = ok();
  answers.recovery_phrase_status = ok({ exists: true, confirmed: false });
  answers.reveal_recovery_phrase = ok(`${PHRASE}\n`);
  answers.confirm_recovery_phrase = ok();
  answers.discard_unclaimed_account = ok();
  answers.request_recovery_otp = ok();
  answers.start_enroll_discovery = ok();
  answers.stop_enroll_discovery = ok();
  answers.cancel_enrollment_join = ok();
  // The typed code alone names two offers (anyone can offer a matching one); the row picked settles it.
  answers.begin_enrollment_from_code = [fail("InvalidArgument", `invalid argument: ${SHARED_CODE}`), ok()];
  answers.confirm_enrollment_sas = ok();
  return answers;
}

async function welcome(answers: Record<string, Answer | Answer[]>): Promise<Page> {
  const page = await open({ answers, storage: { "pn.guestMode": "" } });
  await page.waitForSelector('[data-screen="welcome"]', { timeout: 15000 });
  return page;
}

/** Create account with an address; the core holds an account once create_account ran. */
async function createAccount(page: Page): Promise<void> {
  await page.click('[data-screen="welcome"] >> text=Create account');
  await hasTexts(page, "/auth/signin", '[data-screen="signin"]');
  const go = button(page, '[data-screen="signin"]', "Continue");
  assert.equal(await go.isDisabled(), true);
  await page.fill('[data-screen="signin"] input', "sam@example.org");
  await go.click();
  await waitForCall(page, "create_account");
  await answerNow(page, "has_account", ok(true));
  await release(page, "create_account");
  await page.waitForSelector('[data-screen="verify"]');
}

test("from Welcome to signed in: an account, its e-mail code, the permissions and the recovery phrase", async () => {
  const page = await welcome(noAccount());
  await hasTexts(page, "/auth/welcome", '[data-screen="welcome"]');
  await createAccount(page);
  // The name is this machine's; the address goes as typed, trimmed.
  assert.deepEqual(await callArgs(page, "create_account"), [{ displayName: "Desk" }]);
  assert.deepEqual(await callArgs(page, "request_handle_otp"), [{ email: "sam@example.org" }]);
  await hasTexts(page, "/auth/verify", '[data-screen="verify"]');
  const verify = button(page, '[data-screen="verify"]', "Verify");
  await page.fill('[data-screen="verify"] input', "12a34");
  assert.equal(await page.inputValue('[data-screen="verify"] input'), "1234");
  assert.equal(await verify.isDisabled(), true);
  await page.fill('[data-screen="verify"] input', "123456");
  await verify.click();
  await hasTexts(page, "/auth/permissions", '[data-screen="permissions"]');
  assert.deepEqual(await callArgs(page, "verify_handle_otp"), [{ email: "sam@example.org", code: "123456" }]);
  // The camera is never there to allow.
  await page.click('[data-perm="camera"] >> text=Allow');
  await page.waitForSelector('[data-perm="camera"] >> text=DENIED');
  // Nothing to open for a camera this program never has; the way around it is said instead.
  assert.equal(await page.locator('[data-perm="camera"] button', { hasText: "Open settings" }).count(), 0);
  await page.waitForSelector('[data-perm="camera"] [data-note="no-camera"]');
  await shot(page, "account-permissions");
  await page.click("text=Continue to Pellun");
  // Not confirmed yet: the phrase screen comes over home.
  await hasTexts(page, "/settings/recovery-phrase", '[data-screen="recovery-phrase"]');
  assert.equal(await page.locator('[data-screen="recovery-phrase"] .words .w').first().textContent(), "•••••");
  // The words can be copied: the page's own copies never leave this device.
  assert.equal(await page.locator('[data-screen="recovery-phrase"] button', { hasText: "Copy to clipboard" }).isDisabled(), false);
  await page.click("text=Reveal phrase");
  await page.waitForSelector("text=Hide phrase");
  assert.deepEqual(await page.locator('[data-screen="recovery-phrase"] .words .w').allTextContents(), PHRASE.split(" "));
  await page.click("text=I have saved my recovery phrase");
  await page.waitForSelector("[data-saved]");
  assert.equal(
    (await page.locator("[data-saved]").textContent())?.trim(),
    "Saved. Pellun has stopped reminding you about this phrase, and that cannot be switched back off — but you can reveal the words again above.",
  );
  await shot(page, "account-recovery-phrase");
  assert.equal((await calls(page)).filter((c) => c === "confirm_recovery_phrase").length, 1);
  await page.close();
});

test("a create the server never hears of leaves no account behind; a guest's profile offers only the ways onto one", async () => {
  const answers = noAccount();
  answers.request_handle_otp = fail("Transport", "transport error: could not reach the account server");
  const page = await welcome(answers);
  await page.click('[data-screen="welcome"] >> text=Create account');
  await page.fill('[data-screen="signin"] input', "sam@example.org");
  await button(page, '[data-screen="signin"]', "Continue").click();
  await waitForCall(page, "create_account");
  await answerNow(page, "has_account", ok(true));
  await release(page, "create_account");
  await waitForCall(page, "discard_unclaimed_account");
  await page.waitForSelector('[data-screen="signin"] [data-error-note]');
  await shot(page, "account-create-unreachable");
  assert.equal(await page.locator('[data-screen="verify"]').count(), 0);
  await page.close();

  // A guest: no account action on its profile, and both ways onto an account.
  const guest = await open({ answers: noAccount(), storage: { "pn.guestMode": "1" } });
  await guest.waitForSelector('[data-screen="home"]');
  await settingsTab(guest);
  assert.equal(await guest.locator('[data-screen="settings"] [data-action="sign-out"]').count(), 0);
  await guest.click('[data-screen="settings"] [data-action="profile"]');
  await guest.waitForSelector('[data-screen="profile"][data-mode="guest"]');
  for (const gone of ["sign-out", "edit-name", "edit-handle", "change-avatar"])
    assert.equal(await guest.locator(`[data-screen="profile"] [data-action="${gone}"]`).count(), 0, gone);
  await shot(guest, "account-guest-profile");
  await guest.click('[data-screen="profile"] [data-action="create-account"]');
  await guest.waitForSelector('[data-screen="signin"]');
  await guest.click('[data-screen="signin"] [data-action="existing"]');
  await hasTexts(guest, "/auth/existing", '[data-screen="existing"]');
  await guest.close();
});

test("onto an existing account: starting over, the recovery rules, and joining by a typed code", async () => {
  const answers = noAccount();
  answers.recover_account = fail("VerificationFailed", "recovery verification failed");
  const page = await welcome(answers);
  // An account begun here and left: recovery asks to throw it away first.
  await createAccount(page);
  await page.click('[data-frame-nav] [data-nav="back"]');
  await page.click('[data-frame-nav] [data-nav="back"]');
  await page.click('[data-screen="welcome"] >> text=I already have an account');
  await hasTexts(page, "/auth/existing", '[data-screen="existing"]');
  await page.click('[data-action="recover"]');
  await hasTexts(page, "/auth/recover#has-account", '[data-screen="recover"]');
  await answerNow(page, "has_account", ok(false));
  await page.click("text=Start over on this device");
  await waitForCall(page, "discard_unclaimed_account");
  const asked = (await dialogs(page)).at(-1);
  assert.equal(asked?.title, "Start over on this device?");
  await hasTexts(page, "/auth/recover", '[data-screen="recover"]');

  // The recovery code, then the words: 11 words and badly typed ones send nothing.
  await page.fill('[data-screen="recover"] input', "sam@example.org");
  await page.click("text=Send recovery code");
  await hasTexts(page, "/auth/recover#code", '[data-screen="recover"]');
  assert.deepEqual(await callArgs(page, "request_recovery_otp"), [{ handle: "sam@example.org" }]);
  await page.fill("#recover-code", "654321");
  const recover = button(page, '[data-screen="recover"]', "Recover account");
  await page.fill("#recover-words", PHRASE.split(" ").slice(0, 11).join(" "));
  assert.equal((await page.locator("[data-words-rule]").textContent())?.trim(), "Enter all 12 words (you have 11).");
  assert.equal((await page.locator("[data-count]").textContent())?.trim(), "11 / 12 words");
  assert.equal(await recover.isDisabled(), true);
  await page.fill("#recover-words", PHRASE.replace("apple", "Apple"));
  await recover.click();
  await page.waitForSelector("text=Recovery words are lowercase letters only — check for typos.");
  assert.equal((await calls(page)).includes("recover_account"), false);
  await page.fill("#recover-words", `  ${PHRASE.replace(/ /g, "   ")} `);
  await recover.click();
  await page.waitForSelector('[data-screen="recover"] >> text=We could not recover with those details.');
  assert.deepEqual(await callArgs(page, "recover_account"), [
    { handle: "sam@example.org", otpCode: "654321", phrase: PHRASE, deviceName: "Desk", deviceType: "desktop" },
  ]);
  await shot(page, "account-recover-failed");

  // Joining from a signed-in device: five digits keep Join off.
  await page.click('[data-frame-nav] [data-nav="back"]');
  await page.click('[data-action="join"]');
  await hasTexts(page, "/devices/pair#typed", '[data-screen="pair"][data-view="typed"]');
  await waitForCall(page, "start_enroll_discovery");
  const join = button(page, '[data-view="typed"]', "Join");
  await page.fill('[data-view="typed"] input', "12345");
  assert.equal(await join.isDisabled(), true);
  await emit(page, "onEnrollOfferSeen", { enrollId: "0f".repeat(16), enrolledDisplayName: "Office PC", enrolledDeviceAddress: "192.168.1.20" });
  const offered = page.locator('[data-list="enroll-offers"] .list-row');
  await offered.waitFor();
  assert.equal(await offered.isDisabled(), true);
  assert.equal((await offered.textContent())?.replace(/\s+/g, " ").trim(), "Office PC192.168.1.20");
  await page.fill('[data-view="typed"] input', "482913");
  // A code two offers share is not guessed: the page says so and the user picks the row.
  await join.click();
  await page.waitForSelector('[data-view="typed"] >> text=More than one device on this network offers that code');
  await shot(page, "account-join-shared-code");
  await offered.click();
  await page.waitForFunction(() => (window as any).__fake.calls.filter((c: any) => c.cmd === "begin_enrollment_from_code").length === 2);
  assert.deepEqual(await callArgs(page, "begin_enrollment_from_code"), [
    { numericCode: "482913", enrollId: "" },
    { numericCode: "482913", enrollId: "0f".repeat(16) },
  ]);
  await emit(page, "onSasReady", { enrollId: "0f".repeat(16), sas: WORDS });
  await hasTexts(page, "/devices/pair#words-join", '[data-screen="pair"][data-view="words"]');
  assert.deepEqual(await page.locator('[data-view="words"] .words .w').allTextContents(), WORDS);
  assert.equal(await page.locator('[data-view="words"] >> text=They match — add the device').count(), 0);
  await shot(page, "account-join-words");
  // The joining user confirms too: nothing is proven to the other device before.
  assert.equal(await button(page, '[data-view="words"]', "Read the words first…").isDisabled(), true);
  assert.equal((await calls(page)).includes("confirm_enrollment_sas"), false);
  const confirmJoin = button(page, '[data-view="words"]', "They match — join the account");
  await confirmJoin.waitFor({ timeout: 7000 });
  await confirmJoin.click();
  await waitForCall(page, "confirm_enrollment_sas");
  assert.deepEqual(await callArgs(page, "confirm_enrollment_sas"), [{ enrollId: "0f".repeat(16), expectedSas: WORDS }]);
  // Joined: the account's start-up runs and the page is home.
  await answerNow(page, "has_account", ok(true));
  await emit(page, "onEnrollmentCompleted", { enrollId: "0f".repeat(16), deviceCert: {} });
  await page.waitForSelector('[data-screen="home"]');
  await waitForCall(page, "start_ble_control");
  await page.close();
});

function withAccount(): Record<string, Answer | Answer[]> {
  const answers: Record<string, Answer | Answer[]> = answersFor({ account: true });
  answers.server_link_status = ok({ registered: true, account_id: "", handles: ["sam@example.org"], primary: "sam@example.org", username: "sam", revoked: false, server_live: true });
  answers.list_devices = ok([
    { deviceKey: "k1", deviceId: SELF, name: "Desk", isSelf: true },
    { deviceKey: "k2", deviceId: OTHER, name: "Office PC", isSelf: false, last_active_at: 0 },
  ]);
  answers.recovery_phrase_status = ok({ exists: true, confirmed: true });
  answers.set_user_avatar_preset = ok();
  answers.avatar_photo_pick = fail("Internal", "no photo was chosen");
  // As the core writes it: the kind's text around the server's.
  answers.resolve_user = fail("Internal", "internal error: handle not verified: sam_two");
  answers.claim_username = ok();
  answers.request_handle_otp = ok();
  answers.verify_handle_otp = ok();
  answers.request_change_primary_otp = ok();
  answers.set_primary_handle = ok();
  answers.start_enrollment_offer = ok("ab".repeat(16));
  answers.enrollment_offer_qr = ok("pellun://enroll?o=1");
  answers.enrollment_offer_code = ok("482913");
  answers.stop_enrollment_offer = ok();
  answers.approve_joiner = ok();
  answers.sign_out_everywhere = { ok: true, value: { revoked: [], not_revoked: [OTHER], detail: "device offline" }, hold: true };
  return answers;
}

async function settingsTab(page: Page): Promise<void> {
  await page.click('.tab[data-tab="/(tabs)/settings"]');
  await page.waitForSelector('[data-screen="settings"]');
}

test("a device that never held the recovery phrase says so; a new phrase is asked for and confirmed first", async () => {
  const answers = withAccount();
  answers.recovery_phrase_status = ok({ exists: false, confirmed: false });
  answers.reveal_recovery_phrase = ok(PHRASE);
  answers.confirm_recovery_phrase = ok();
  const page = await open({ answers });
  await page.waitForSelector('[data-screen="home"]');
  await settingsTab(page);
  await page.click('[data-screen="settings"] [data-action="security"]');
  await page.click('[data-action="recovery-phrase"]');
  await page.waitForSelector('[data-screen="recovery-phrase"][data-phrase="not-here"]');
  assert.match((await page.locator('[data-note="never-held"]').textContent()) ?? "", /never held the recovery phrase, so it cannot show the words/);
  assert.equal(await page.locator('[data-screen="recovery-phrase"] button', { hasText: "Reveal phrase" }).count(), 0);
  assert.equal((await calls(page)).includes("reveal_recovery_phrase"), false);
  await shot(page, "account-recovery-phrase-not-here");
  await button(page, '[data-screen="recovery-phrase"]', "Make a new recovery phrase").click();
  await page.waitForSelector('[data-screen="recovery-phrase"][data-phrase="new"]');
  const asked = (await dialogs(page)).filter((d) => d.title === "Make a new recovery phrase?");
  assert.equal(asked.length, 1);
  assert.match(asked[0].message, /current 12 words stop working/);
  assert.deepEqual(await callArgs(page, "reveal_recovery_phrase"), [{ newPhrase: true }]);
  assert.deepEqual(await page.locator('[data-screen="recovery-phrase"] .words .w').allTextContents(), PHRASE.split(" "));
  await button(page, '[data-screen="recovery-phrase"]', "I have saved my recovery phrase").click();
  await page.waitForSelector("[data-saved]");
  await shot(page, "account-recovery-phrase-new");
  await page.close();
});

test("an account's profile, its Devices, adding a device, and signing out everywhere with one device left signed in", async () => {
  const page = await open({ answers: withAccount() });
  await page.waitForSelector('[data-screen="home"]');
  await settingsTab(page);
  assert.match((await page.locator('[data-action="profile"]').textContent()) ?? "", /Desk.*sam@example\.org/);
  await page.click('[data-action="profile"]');
  await hasTexts(page, "/profile", '[data-screen="profile"]');

  // The avatar picker: a preset closes it; a failed photo keeps it open with the reason.
  await page.click('[data-action="change-avatar"]');
  await hasTexts(page, "/profile#avatar", '[data-overlay="avatar-picker"]');
  assert.equal(await page.locator('[data-overlay="avatar-picker"] [data-preset]').count(), 13);
  await page.click('[data-overlay="avatar-picker"] [data-preset="wave"]');
  await page.waitForSelector('[data-overlay="avatar-picker"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "set_user_avatar_preset"), [{ presetId: "wave" }]);
  await page.click('[data-action="change-avatar"]');
  await page.click('[data-overlay="avatar-picker"] [data-action="photo"]');
  await page.waitForSelector('[data-overlay="avatar-picker"] >> text=no photo was chosen');
  assert.deepEqual(await callArgs(page, "avatar_photo_pick"), [{ deviceId: null }]);
  await page.click('[data-overlay="avatar-picker"] [data-action="cancel"]');

  // The username rules hold before anything is asked of the server.
  await page.click('[data-action="edit-handle"]');
  const claim = button(page, '[data-form="username"]', "Claim");
  for (const [typed, rule] of [
    ["Ab", "Username must be at least 3 characters."],
    ["www", "That username is reserved."],
    ["sam-two", "Use only lowercase letters, numbers, dot and underscore."],
    ["a".repeat(33), "Username must be at most 32 characters."],
  ]) {
    await page.fill('[data-form="username"] input', typed);
    assert.equal((await page.locator("[data-rule]").textContent())?.trim(), rule, typed);
    assert.equal(await claim.isDisabled(), true, typed);
  }
  await page.waitForTimeout(650);
  assert.equal((await calls(page)).includes("resolve_user"), false);
  await page.fill('[data-form="username"] input', "Sam_Two");
  await page.waitForSelector('[data-availability] >> text=available');
  assert.deepEqual(await callArgs(page, "resolve_user"), [{ handle: "sam_two" }]);
  await claim.click();
  await page.waitForSelector('[data-form="username"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "claim_username"), [{ handle: "sam_two" }]);
  await shot(page, "account-profile");

  // E-mail: another address is added with a code sent to it, made primary with one sent to the primary.
  await page.click('[data-action="add-email"]');
  await page.fill('[data-form="add-email"] input', "sam@work.example");
  await page.click('[data-form="add-email"] >> text=Send code');
  await page.waitForSelector('[data-form="code"] >> text=We sent a 6-digit code to sam@work.example');
  await page.fill('[data-form="code"] input', "111222");
  // Verified: the account's next read has it.
  await answerNow(page, "server_link_status", ok({ registered: true, account_id: "", handles: ["sam@example.org", "sam@work.example"], primary: "sam@example.org", username: "sam", revoked: false, server_live: true }));
  await page.click('[data-form="code"] >> text=Verify');
  await page.waitForSelector('[data-form="code"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "verify_handle_otp"), [{ email: "sam@work.example", code: "111222" }]);
  await page.click('[data-email="sam@work.example"] >> text=Make primary');
  await page.waitForSelector('[data-form="code"] >> text=To make sam@work.example your primary address, enter the 6-digit code we sent to sam@example.org.');
  assert.deepEqual(await callArgs(page, "request_change_primary_otp"), [{ email: "sam@work.example" }]);
  await page.fill('[data-form="code"] input', "333444");
  await page.click('[data-form="code"] >> text=Confirm');
  await page.waitForSelector('[data-form="code"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "set_primary_handle"), [{ email: "sam@work.example", code: "333444" }]);

  // Devices: this one and the other, then adding a third.
  await settingsTab(page);
  await page.click('[data-action="devices"]');
  await hasTexts(page, "/settings/devices", '[data-screen="settings-devices"]');
  assert.match((await page.locator('[data-list="own-devices"]').textContent()) ?? "", /Office PC/);
  await page.click('[data-action="add-device"]');
  // A new QR opens full screen by itself.
  await page.waitForSelector(".qr-full");
  await page.click('.qr-full >> text=Close');
  await hasTexts(page, "/devices/pair#offer", '[data-screen="pair"][data-view="offer"]');
  assert.equal((await page.locator("[data-code]").textContent())?.trim(), "482913");
  await emit(page, "onSasReady", { enrollId: "ab".repeat(16), sas: WORDS });
  await hasTexts(page, "/devices/pair#words-offer", '[data-screen="pair"][data-view="words"]');
  const approve = button(page, '[data-view="words"]', "They match — add the device");
  assert.equal(await button(page, '[data-view="words"]', "Read the words first…").isDisabled(), true);
  await approve.waitFor({ timeout: 7000 });
  await approve.click();
  await waitForCall(page, "approve_joiner");
  assert.deepEqual(await callArgs(page, "approve_joiner"), [{ enrollId: "ab".repeat(16), expectedSas: WORDS }]);
  await emit(page, "onEnrollmentCompleted", { enrollId: "ab".repeat(16), deviceCert: {} });
  await page.waitForSelector("[data-phase-label] >> text=DEVICE ADDED");
  await emit(page, "onEnrollmentFailed", { enrollId: "ab".repeat(16), error: { code: "Internal", message: "late" } });
  await page.waitForTimeout(100);
  assert.equal(await page.locator('[data-view="failed"]').count(), 0, "a finished flow hears no more of its events");

  // Everywhere: one device stays signed in, told after the welcome screen is up.
  await settingsTab(page);
  await page.click('[data-action="security"]');
  await page.click("text=Sign out everywhere");
  await waitForCall(page, "sign_out_everywhere");
  const ask = (await dialogs(page)).at(-1);
  assert.equal(ask?.title, "Sign out everywhere?");
  assert.equal(
    ask?.message,
    "This signs out all 2 devices on the account and erases this device's keys. Received files stay on disk.\n\nA device that is offline right now may stay signed in — you will be told which.\n\nYou can get back in with your 12-word recovery phrase.",
  );
  await answerNow(page, "has_account", ok(false));
  await release(page, "sign_out_everywhere");
  await page.waitForSelector('[data-screen="welcome"]');
  await page.waitForFunction(() => (window as any).__fake.dialogs.length === 2);
  const told = (await dialogs(page)).at(-1);
  assert.equal(told?.title, "Some devices are still signed in");
  assert.deepEqual(told?.over, ["welcome"]);
  assert.equal(
    told?.message,
    "1 device could not be signed out: device offline. They stay signed in to this account, and this device can no longer remove them — the key that signs a removal has been erased. Sign in on another device to remove them.",
  );
  await shot(page, "account-signed-out-everywhere");
  await page.close();
});

test("this device's screen: its avatar, and signing out with another device and no saved phrase", async () => {
  const answers = withAccount();
  answers.recovery_phrase_status = fail("Internal", "no keystore");
  answers.wipe_account = { ok: true, value: null, hold: true };
  answers.set_device_avatar_preset = ok();
  const page = await open({ answers });
  await page.waitForSelector('[data-screen="home"]');
  // This device's own screen has it.
  await page.click('[data-list="devices"] .list-row >> text=Desk');
  await page.waitForSelector('[data-screen="device"]');
  // Its avatar opens the same picker, for this device.
  await page.click('[data-screen="device"] [data-action="avatar"]');
  await page.click('[data-overlay="avatar-picker"] [data-preset="leaf"]');
  await page.waitForSelector('[data-overlay="avatar-picker"]', { state: "detached" });
  assert.deepEqual(await callArgs(page, "set_device_avatar_preset"), [{ deviceId: SELF, presetId: "leaf" }]);
  await page.click('[data-screen="device"] [data-action="sign-out"]');
  await waitForCall(page, "wipe_account");
  const ask = (await dialogs(page)).at(-1);
  assert.equal(ask?.title, "Sign out of this device?");
  assert.equal(
    ask?.message,
    "This erases this device's account keys and everything Pellun stored locally. Received files stay on disk.\n\nYour other 1 device stays signed in.\n\nYou have not saved a recovery phrase, so the only way back in is to link this device again from one of your other devices.",
  );
  await answerNow(page, "has_account", ok(false));
  await release(page, "wipe_account");
  await page.waitForSelector('[data-screen="welcome"]');
  await page.close();
});

test("a revoked device shows its notice over everything; Link again erases the keys and shows Welcome", async () => {
  const answers = withAccount();
  answers.server_link_status = ok({ registered: true, account_id: "", handles: ["sam@example.org"], username: "sam", revoked: true, server_live: false });
  answers.wipe_account = { ok: true, value: null, hold: true };
  const page = await open({ answers });
  await hasTexts(page, "device-revoked", '[data-overlay="device-revoked"]');
  // Over the tabs and whatever is open.
  const top = await page.evaluate(() => {
    const r = document.querySelector('[data-overlay="device-revoked"]')!.getBoundingClientRect();
    return document.elementFromPoint(r.width / 2, 10)?.closest("[data-overlay]")?.getAttribute("data-overlay");
  });
  assert.equal(top, "device-revoked");
  await page.waitForTimeout(400); // the sheet's fade-in
  await shot(page, "account-device-revoked");
  await page.click("text=Link again");
  await page.waitForSelector('[data-overlay="device-revoked"] >> text=Erasing…');
  await waitForCall(page, "wipe_account");
  await answerNow(page, "has_account", ok(false));
  await release(page, "wipe_account");
  await page.waitForSelector('[data-screen="welcome"]');
  assert.equal(await page.locator('[data-overlay="device-revoked"]').count(), 0);
  await page.close();
});

test("an account deleted elsewhere: the notice, then a new start from Welcome", async () => {
  const answers = withAccount();
  answers.set_user_avatar_preset = fail("Internal", "account_deleted");
  answers.wipe_account = ok();
  const page = await open({ answers });
  await page.waitForSelector('[data-screen="home"]');
  await settingsTab(page);
  await page.click('[data-action="profile"]');
  await page.click('[data-action="change-avatar"]');
  await page.click('[data-overlay="avatar-picker"] [data-preset="bolt"]');
  await hasTexts(page, "account-deleted", '[data-overlay="account-deleted"]');
  await shot(page, "account-deleted");
  await answerNow(page, "has_account", ok(false));
  await page.click("text=Start a new account");
  await page.waitForSelector('[data-screen="welcome"]');
  assert.equal(await page.locator('[data-overlay="account-deleted"]').count(), 0);
  assert.ok((await calls(page)).includes("wipe_account"));
  await page.close();
});

test("an enrollment invite: the prompt, accepting, and a failed join in words; a missing part named in words", async () => {
  const answers = noAccount();
  answers.accept_enrollment_invite = { ok: true, value: null, hold: true };
  const page = await welcome(answers);
  await emit(page, "onEnrollmentInvite", { enrollId: "1c".repeat(16), offererName: "Office PC", offererDeviceType: "desktop", offererAccountId: "f".repeat(64) });
  await hasTexts(page, "enrollment-invite", '[data-overlay="enrollment-invite"]');
  assert.match((await page.locator('[data-overlay="enrollment-invite"]').textContent()) ?? "", new RegExp("f".repeat(64)));
  await page.click("text=Accept — compare the words next");
  await hasTexts(page, "enrollment-invite#connecting", '[data-overlay="enrollment-invite"][data-phase="connecting"]');
  assert.deepEqual(await callArgs(page, "accept_enrollment_invite"), [{ enrollId: "1c".repeat(16) }]);
  await release(page, "accept_enrollment_invite");
  // The invited device's user confirms the words too before its join proves anything.
  await emit(page, "onSasReady", { enrollId: "1c".repeat(16), sas: WORDS });
  await page.waitForSelector('[data-overlay="enrollment-invite"][data-phase="sas"]');
  assert.deepEqual(await page.locator('[data-overlay="enrollment-invite"] .words .w').allTextContents(), WORDS);
  await button(page, '[data-overlay="enrollment-invite"]', "They match — join the account").click();
  await waitForCall(page, "confirm_enrollment_sas");
  assert.deepEqual(await callArgs(page, "confirm_enrollment_sas"), [{ enrollId: "1c".repeat(16), expectedSas: WORDS }]);
  await emit(page, "onEnrollmentAborted", { enrollId: "1c".repeat(16), reason: "the offering device stopped" });
  await page.waitForSelector('[data-overlay="enrollment-invite"][data-phase="failed"] >> text=Joining the account did not complete');
  assert.match((await page.locator('[data-overlay="enrollment-invite"]').textContent()) ?? "", /the offering device stopped/);
  await page.click('[data-overlay="enrollment-invite"] [data-action="close"]');
  await page.waitForSelector('[data-overlay="enrollment-invite"]', { state: "detached" });

  // A part this program lacks says so in words, not "something went wrong".
  await answerNow(page, "request_handle_otp", notBuilt("e-mail handles"));
  await page.click('[data-screen="welcome"] >> text=Create account');
  await page.fill('[data-screen="signin"] input', "sam@example.org");
  await button(page, '[data-screen="signin"]', "Continue").click();
  await waitForCall(page, "create_account");
  await release(page, "create_account");
  await page.waitForSelector('[data-screen="signin"] [data-error-note]');
  assert.equal((await page.locator('[data-screen="signin"] [data-error-note] .error-text').textContent())?.trim(), "e-mail handles is not built in this program yet");
  await page.close();
});

test("a failed offer says so and starts again on Try again", async () => {
  const answers = withAccount();
  answers.start_enrollment_offer = [fail("Internal", "no network to offer on"), ok("ab".repeat(16))];
  const page = await open({ answers });
  await page.waitForSelector('[data-screen="home"]');
  await settingsTab(page);
  await page.click('[data-action="devices"]');
  await page.click('[data-action="add-device"]');
  await hasTexts(page, "/devices/pair#failed", '[data-screen="pair"][data-view="failed"]');
  assert.match((await page.locator('[data-view="failed"]').textContent()) ?? "", /no network to offer on/);
  await page.click('[data-view="failed"] [data-action="retry"]');
  await page.waitForSelector(".qr-full");
  assert.equal((await calls(page)).filter((c) => c === "start_enrollment_offer").length, 2);
  await page.close();
});
