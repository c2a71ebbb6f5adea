// The frame in headless Chromium: boot order, tabs, guards, banners, the
// lock screen and the quick-send window.
import assert from "node:assert/strict";
import { test } from "node:test";
import { answersFor, callArgs, calls, NARROW, open, release, shot, waitForCall, WIDE } from "./harness";
import "./account-cases";
import "./settings-cases";

test("boot order: new_core first, then the registrations in order, then the home screen", async () => {
  const page = await open({ answers: answersFor({ account: true }) });
  await waitForCall(page, "server_link_status");
  await page.waitForSelector('[data-layout="wide"] .rail');
  await waitForCall(page, "start_presence_heartbeat");
  const names = await calls(page);
  assert.equal(names[0], "new_core");
  const regs = names.filter((n) => /^register_(nearby|unified|enrollment|friend|transfer_offer|clipboard)_listener/.test(n));
  assert.deepEqual(regs, [
    "register_nearby_listeners",
    "register_unified_listeners",
    "register_enrollment_listener",
    "register_friend_listener",
    "register_transfer_offer_listener",
    "register_clipboard_listener",
  ]);
  assert.ok(names.indexOf("start_receiver") > names.indexOf("register_clipboard_listener"));
  assert.ok(!names.includes("get_init_state"));
  assert.deepEqual(await callArgs(page, "new_core"), [{ downloadDir: null }]);
  // The page reports its running transfers once at start.
  const emitted = await page.evaluate(() => (window as any).__fake.emitted);
  assert.deepEqual(emitted, [{ event: "ui://running-transfers", payload: { label: "main", running: 0 } }]);
  // Commands of missing subsystems failed like any command: the home tab is up.
  assert.equal(await page.locator('.tab.active').getAttribute("data-tab"), "/(tabs)");
  await page.waitForSelector('main[data-path="/(tabs)"] [data-screen="home"]');
  await page.close();
});

test("frame and navigation: tabs, the look, a screenshot of every tab at both widths", async () => {
  for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]] as const) {
    const page = await open({ answers: answersFor({ account: true }) }, viewport);
    await page.waitForSelector(`[data-layout="${width}"]`);
    await waitForCall(page, "start_presence_heartbeat");
    const look = await page.evaluate(async () => {
      await document.fonts.load('16px "Chakra Petch"', "Pellun");
      await document.fonts.load('12px "Space Mono"', "E-0000");
      await document.fonts.ready;
      const body = getComputedStyle(document.body);
      const tab = document.querySelector(".tab.active") as HTMLElement;
      return {
        bg: body.backgroundColor,
        font: body.fontFamily,
        tabColour: getComputedStyle(tab).color,
        chakra: document.fonts.check('16px "Chakra Petch"', "Pellun"),
        mono: document.fonts.check('12px "Space Mono"', "E-0000"),
        icon: (tab.querySelector("svg") as SVGElement).getAttribute("width"),
      };
    });
    assert.equal(look.bg, "rgb(10, 10, 11)");
    assert.match(look.font, /Chakra Petch/);
    assert.equal(look.tabColour, "rgb(209, 255, 58)");
    assert.ok(look.chakra && look.mono, "both font families load");
    assert.equal(look.icon, width === "wide" ? "20" : "24");
    if (width === "narrow") {
      const bar = await page.locator(".tabbar").boundingBox();
      assert.equal(bar?.height, 49);
    }
    // Only tabs whose screens are built are offered.
    const tabs = ["/(tabs)", "/(tabs)/activity", "/(tabs)/groups", "/(tabs)/clipboard", "/(tabs)/settings"];
    assert.deepEqual(await page.locator(".tab").evaluateAll((l) => l.map((e) => e.getAttribute("data-tab"))), tabs);
    for (const tab of tabs) {
      await page.click(`.tab[data-tab="${tab}"]`);
      await page.waitForSelector(`main[data-path="${tab}"]`);
      const name = tab === "/(tabs)" ? "home" : tab.slice("/(tabs)/".length);
      await shot(page, `${name}-${width}`);
    }
    await page.close();
  }
});

test("a deep link opens its screen over the tabs, and back returns", async () => {
  for (const viewport of [WIDE, NARROW]) {
    const answers = answersFor({ account: true });
    answers.take_deep_link = { ok: true, value: "Ab12" };
    const page = await open({ answers }, viewport);
    const selector = viewport === WIDE ? 'main[data-path="/transfer/share-accept"]' : '.stack-layer[data-path="/transfer/share-accept"]';
    await page.waitForSelector(selector);
    await page.waitForSelector(`${selector} [data-screen="share-accept"]`);
    await shot(page, `stack-${viewport === WIDE ? "wide" : "narrow"}`);
    // A second "deep-link" event while that screen is on top opens nothing new.
    await page.evaluate(() => (window as any).__pellunEvent("onShareLink", { share_id: "Zz9" }));
    await page.keyboard.press("Alt+ArrowLeft");
    await page.waitForSelector(selector, { state: "detached" });
    await page.close();
  }
});

test("without an account, onboarding takes over", async () => {
  const page = await open({ answers: answersFor({ account: false }) });
  await page.waitForSelector(".rail");
  // The onboarding redirect runs 2 s after the first render.
  await page.waitForSelector('[data-pane="centred"] [data-screen="welcome"]', { timeout: 5000 });
  const pane = await page.locator('[data-pane="centred"] .pane').boundingBox();
  assert.ok(pane && pane.width <= 460);
  await shot(page, "onboarding-wide");
  const names = await calls(page);
  assert.ok(!names.includes("start_receiver") && !names.includes("register_with_server"));
  await page.close();
});

test("guests see the built tabs and no redirect; offline and firewall banners", async () => {
  const answers = answersFor({ account: false });
  answers.firewall_status = { ok: true, value: { kind: "ufw", state: "needs_fix", ports: ["53317/tcp", "53317/udp"] } };
  const page = await open({ answers, storage: { "pn.guestMode": "1" } }, NARROW);
  await page.waitForSelector(".tabbar");
  assert.deepEqual(await page.locator(".tab").evaluateAll((l) => l.map((e) => e.getAttribute("data-tab"))), ["/(tabs)", "/(tabs)/activity", "/(tabs)/settings"]);
  await page.waitForSelector('[data-banner="firewall"]');
  assert.match(await page.locator('[data-banner="firewall"]').innerText(), /Your firewall \(ufw\) is blocking discovery — 53317\/tcp, 53317\/udp must be allowed/);
  await shot(page, "guest-firewall-narrow");
  await page.close();

  const offline = await open({ answers: answersFor({ account: true, serverLive: false }) });
  await offline.waitForSelector('[data-banner="offline"]');
  await shot(offline, "offline-wide");
  await offline.close();
});

test("the lock screen: wrong PIN, locked out, then unlocked", async () => {
  const answers = answersFor({ account: true, pin: true });
  const page = await open({ answers }, NARROW);
  await page.waitForSelector('[data-screen="lock"]');
  await shot(page, "lock-narrow");
  const tryPin = async (answer: unknown, pin: string) => {
    await page.evaluate((a) => ((window as any).__fake.answers.verify_app_pin = a), answer);
    await page.fill('[data-screen="lock"] input', pin);
    await page.click('[data-screen="lock"] button[type="submit"]');
  };
  await tryPin({ ok: true, value: false }, "1111");
  await page.waitForSelector("text=Wrong PIN.");
  assert.equal(await page.inputValue('[data-screen="lock"] input'), "");
  // A slow check: what is typed while it runs is the next try, kept past its
  // answer; typing anew hides the last verdict.
  await tryPin({ ok: true, value: false, hold: true }, "3333");
  await waitForCall(page, "verify_app_pin");
  await page.waitForSelector('[data-screen="lock"] button[type="submit"]:disabled');
  await page.type('[data-screen="lock"] input', "2468");
  await release(page, "verify_app_pin");
  await page.waitForSelector("text=Wrong PIN.");
  assert.equal(await page.inputValue('[data-screen="lock"] input'), "2468");
  assert.deepEqual((await callArgs(page, "verify_app_pin")).at(-1), { pin: "3333" });
  await page.type('[data-screen="lock"] input', "0");
  assert.equal(await page.locator("text=Wrong PIN.").count(), 0);
  // A PIN typed and confirmed while a check is out is checked once that check
  // ends, once however many Returns.
  const pinChecks = async () => (await callArgs(page, "verify_app_pin")).length;
  const before = await pinChecks();
  await tryPin([{ ok: true, value: false, hold: true }, { ok: true, value: false }], "5555");
  await page.waitForFunction(() => (window as any).__fake.held.verify_app_pin?.length === 1);
  await page.type('[data-screen="lock"] input', "7777");
  await page.press('[data-screen="lock"] input', "Enter");
  await page.press('[data-screen="lock"] input', "Enter");
  await release(page, "verify_app_pin");
  await page.waitForFunction((n) => (window as any).__fake.calls.filter((x: any) => x.cmd === "verify_app_pin").length >= n, before + 2);
  await page.waitForSelector('[data-screen="lock"] button[type="submit"]:not(:disabled)');
  await page.waitForSelector("text=Wrong PIN.");
  assert.deepEqual((await callArgs(page, "verify_app_pin")).slice(before), [{ pin: "5555" }, { pin: "7777" }]);
  assert.equal(await page.inputValue('[data-screen="lock"] input'), "");
  await tryPin({ ok: false, error: { code: "InvalidArgument", message: "app-pin-locked: retry in 30 s" } }, "2222");
  await page.waitForSelector("text=Too many attempts. Try again in 30s.");
  await tryPin({ ok: true, value: true }, "1234");
  await page.waitForSelector('[data-screen="lock"]', { state: "detached" });
  assert.deepEqual((await callArgs(page, "verify_app_pin")).at(-1), { pin: "1234" });
  await page.setViewportSize(WIDE);
  await page.waitForSelector(".rail");
  await page.close();
});

test("the lock screen: the keyboard reaches its PIN field and nothing under it", async () => {
  const page = await open({ answers: answersFor({ account: true, pin: true }) });
  await page.waitForSelector('[data-screen="lock"]');
  const onPin = () => page.evaluate(() => document.activeElement === document.querySelector('[data-screen="lock"] input'));
  const under = () =>
    page.evaluate(() => {
      const u = document.querySelector("[data-under-lock]") as HTMLElement & { inert: boolean };
      return [u.inert, u.getAttribute("aria-hidden"), getComputedStyle(u.querySelector(".rail") ?? u).visibility];
    });
  assert.ok(await onPin());
  assert.deepEqual(await under(), [true, "true", "hidden"]);
  for (const keys of [["Shift+Tab"], ["Shift+Tab", "Enter"], ["Tab", "Tab", "Tab", "Enter"], ["Alt+ArrowLeft"], ["Escape"]]) {
    for (const k of keys) await page.keyboard.press(k);
    assert.ok(await onPin(), keys.join(" "));
    assert.equal(await page.locator('[data-screen="lock"]').count(), 1, keys.join(" "));
  }
  await page.evaluate(() => ((window as any).__fake.answers.verify_app_pin = { ok: true, value: true }));
  // The two Enters above checked empty PINs (the second, if pressed while the
  // first was out, once the first was answered); the PIN goes after both.
  await page.waitForFunction(
    () =>
      (window as any).__fake.calls.filter((x: any) => x.cmd === "verify_app_pin").length >= 2 &&
      !(document.querySelector('[data-screen="lock"] button[type="submit"]') as HTMLButtonElement).disabled,
  );
  await page.keyboard.type("2468");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-screen="lock"]', { state: "detached" });
  assert.deepEqual((await callArgs(page, "verify_app_pin")).at(-1), { pin: "2468" });
  assert.deepEqual(await under(), [false, null, "visible"]);
  await page.close();
});

test("a history of ten thousand is drawn a page at a time, on every visit", async () => {
  const history = Array.from({ length: 10000 }, (_, i) => ({
    id: `t${i}`,
    direction: i % 2 ? "send" : "recv",
    status: "completed",
    files: [{ name: `f${i}.txt`, size: 10, bytes_done: 10 }],
    total_bytes: 10,
    started_at: 1_700_000_000,
    ended_at: 1_750_000_000 - i,
    peer_device_id: "c".repeat(64),
  }));
  const page = await open({ answers: { ...answersFor({ account: true }), list_transfer_history: { ok: true, value: history } } });
  await page.waitForSelector('[data-layout="wide"] .rail');
  const rows = page.locator('[data-screen="activity"] [data-list="history"] [data-key]');
  for (let visit = 0; visit < 2; visit++) {
    await page.click('.tab[data-tab="/(tabs)/activity"]');
    await page.waitForSelector('[data-screen="activity"] [data-list="history"] [data-key]');
    assert.equal(await rows.count(), 100);
    assert.equal(await rows.first().getAttribute("data-key"), "t0");
    assert.match(await page.locator('[data-action="older-history"]').innerText(), /Show older \(9900\)/);
    // Scrolled to the end, the next page comes.
    await page.locator('[data-action="older-history"]').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('[data-list="history"] [data-key]').length >= 200);
    assert.equal(await page.locator("text=END OF HISTORY").count(), 0);
    await page.click('.tab[data-tab="/(tabs)"]');
    await page.waitForSelector('[data-screen="home"]');
  }
  await page.close();
});

test("the quick-send window waits for a drop, skips unreadable files, then runs in popup mode", async () => {
  const answers = answersFor({ account: true });
  answers.read_file_meta = { ok: false, error: { code: "Io", message: "io error: no such file" } };
  const page = await open({ label: "quicksend", answers }, { width: 420, height: 560 });
  await page.waitForSelector('[data-screen="dropzone"]');
  await page.evaluate(() => (window as any).__pellunEvent("shell://drag-enter", { paths: ["/tmp/a"] }));
  await page.waitForSelector(".dropzone.over");
  await shot(page, "quicksend-dropzone");
  await page.evaluate(() => (window as any).__pellunEvent("shell://drag-drop", { paths: ["/tmp/missing"] }));
  await page.waitForSelector("text=1 dropped item couldn't be read and was skipped.");
  assert.ok(!(await calls(page)).includes("new_core"), "nothing runs before a good drop");
  await page.evaluate(() => {
    (window as any).__fake.answers.read_file_meta = { ok: true, value: { id: "f1", name: "a.txt", size: 3 } };
  });
  await page.evaluate(() => (window as any).__pellunEvent("shell://drag-drop", { paths: ["/tmp/a.txt", "/tmp/b.txt"] }));
  await page.waitForSelector('.stack-layer[data-path="/transfer/recipient"]');
  await waitForCall(page, "new_core");
  assert.deepEqual((await callArgs(page, "read_file_meta")).at(-1), { localPath: "/tmp/b.txt", blockSize: 0 });
  const emitted = await page.evaluate(() => (window as any).__fake.emitted);
  await page.waitForFunction(() => (window as any).__fake.emitted.length > 0);
  assert.ok(emitted.length <= 1);
  await page.close();
});

test("a core that does not open: its error over screens drawn from their first values, never STARTING…", async () => {
  const answers = answersFor({ account: false });
  answers.new_core = { ok: false, error: { code: "Keystore", message: "truncated keystore file" } };
  // Not a guest (the profile keeps an earlier test's choice).
  const page = await open({ answers, storage: { "pn.guestMode": "" } });
  await page.waitForSelector('[data-banner="boot-failed"]');
  assert.equal(await page.locator('[data-banner="boot-failed"]').innerText(), "NOT STARTED\nPellun could not start: truncated keystore file");
  assert.equal(await page.locator('[data-screen="starting"]').count(), 0);
  // The screens render from their initial values: the frame, then the redirect.
  await page.waitForSelector('[data-pane="centred"] [data-screen="welcome"]', { timeout: 5000 });
  await shot(page, "boot-failed-wide");
  const names = await calls(page);
  assert.equal(names[0], "new_core");
  assert.ok(!names.some((n) => n === "has_account" || n.endsWith("_listeners") || n === "register_clipboard_listener"), names.join(","));
  await page.close();
});

test("dropped files: unreadable ones and other failures are told apart", async () => {
  const answers = answersFor({ account: true });
  const page = await open({ label: "quicksend", answers }, { width: 420, height: 560 });
  await page.waitForSelector('[data-screen="dropzone"]');
  await page.evaluate(() => {
    const unreadable = { ok: false, error: { code: "Io", message: "open /tmp/x: No such file or directory" } };
    const other = { ok: false, error: { code: "Internal", message: "read_file_meta is not built in this program yet" } };
    (window as any).__fake.answers.read_file_meta = [unreadable, unreadable, other];
  });
  await page.evaluate(() => (window as any).__pellunEvent("shell://drag-drop", { paths: ["/tmp/a", "/tmp/b", "/tmp/c"] }));
  await page.waitForSelector(".dropzone .error-text");
  assert.equal(
    await page.locator(".dropzone .error-text").innerText(),
    "2 dropped items couldn't be read and were skipped.\n1 dropped item was skipped: read_file_meta is not built in this program yet",
  );
  await page.close();
});

test("a share link that arrives before onboarding ends waits for it", async () => {
  const answers = answersFor({ account: false });
  answers.take_deep_link = { ok: true, value: "Wait42" };
  const page = await open({ answers, storage: { "pn.guestMode": "" } });
  await page.waitForSelector('[data-pane="centred"] [data-screen="welcome"]', { timeout: 5000 });
  assert.equal(await page.locator('[data-path="/transfer/share-accept"]').count(), 0, "not while onboarding runs");
  // Onboarding ends (an account appears); the link that waited opens then.
  await page.evaluate(() => ((window as any).__fake.answers.has_account = { ok: true, value: true }));
  await page.evaluate(() => (window as any).__pellunEvent("onRosterUpdated", {}));
  await page.waitForSelector('main[data-path="/transfer/share-accept"]');
  await page.close();
});

test("the drag outline of the main window is drawn over the panes", async () => {
  const page = await open({ answers: answersFor({ account: true }) });
  await page.waitForSelector(".rail");
  await page.evaluate(() => (window as any).__pellunEvent("shell://drag-enter", { paths: ["/tmp/a"] }));
  await page.waitForSelector("#root.dragging");
  const outline = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById("root")!, "::after");
    const panes = [...document.querySelectorAll("#root *")].map((e) => Number(getComputedStyle(e).zIndex) || 0);
    return { content: s.content, position: s.position, z: Number(s.zIndex), colour: s.borderTopColor, width: s.borderTopWidth, above: Math.max(0, ...panes) };
  });
  assert.equal(outline.content, '""');
  assert.equal(outline.position, "absolute");
  assert.ok(outline.z > outline.above, `outline z ${outline.z}, panes up to ${outline.above}`);
  assert.deepEqual([outline.colour, outline.width], ["rgb(209, 255, 58)", "2px"]);
  await shot(page, "drag-over-wide");
  await page.close();
});
