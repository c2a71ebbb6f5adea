import assert from "node:assert/strict";
import { test } from "node:test";
import { formatActionCall, formatArgs, isMissingCommand, tapKey } from "../../src/backend/logging";
import { LockController, pinErrorText } from "../../src/ui/lock-logic";
import { Router } from "../../src/ui/router";
import { accountOnlyLine, isOnboardingPath, showsCentredPane, visibleTabs } from "../../src/ui/routes";

test("router: tabs empty the stack, stack paths append", () => {
  const seen: string[] = [];
  const r = new Router((p) => seen.push(p));
  r.push("/(tabs)/settings");
  r.push("/settings/about");
  r.push({ pathname: "/legal/oss", params: { x: 1 } });
  assert.deepEqual([r.path(), r.params(), r.canGoBack()], ["/legal/oss", { x: 1 }, true]);
  r.replace("/legal/terms");
  assert.deepEqual(r.state.get().stack.map((e) => e.pathname), ["/settings/about", "/legal/terms"]);
  r.push("/(tabs)/activity");
  assert.deepEqual(r.state.get(), { tab: "/(tabs)/activity", stack: [] });
  r.push("/a");
  r.push("/b");
  r.push("/c");
  r.dismiss(2);
  assert.equal(r.path(), "/a");
  r.back();
  r.back();
  assert.equal(r.path(), "/(tabs)/activity");
  r.push("/a");
  r.home();
  assert.deepEqual(r.state.get(), { tab: "/(tabs)", stack: [] });
  assert.deepEqual(seen, ["/(tabs)/settings", "/settings/about", "/legal/oss", "/legal/terms", "/(tabs)/activity", "/a", "/b", "/c", "/a", "/(tabs)/activity", "/a", "/(tabs)"]);
});

test("guards: account-only routes, onboarding paths, tabs of guests, the centred pane", () => {
  assert.equal(accountOnlyLine("/(tabs)/groups"), "An account lets you make a group and send to everyone in it at once.");
  assert.equal(accountOnlyLine("/transfer/share"), "An account lets you put files behind a link anyone can open.");
  assert.equal(accountOnlyLine("/(tabs)/activity"), null);
  // A device screen needs an account only for devices of an account: a guest opens a nearby device's and this device's.
  const rows = [
    { key: "lan:1", kind: "nearby", isSelf: false },
    { key: "self", kind: "own", isSelf: true },
    { key: "k2", kind: "own", isSelf: false },
  ];
  const device: [Record<string, unknown>, boolean][] = [[{ key: "lan:1" }, false], [{ key: "self" }, false], [{}, false], [{ key: "k2" }, true], [{ key: "gone" }, true]];
  for (const [params, needs] of device) assert.equal(accountOnlyLine("/devices/detail", params, { rows }) !== null, needs, JSON.stringify(params));
  assert.equal(accountOnlyLine("/devices/detail"), "An account is what links your devices together.");
  assert.deepEqual(visibleTabs(true), ["/(tabs)", "/(tabs)/activity", "/(tabs)/settings"]);
  assert.equal(visibleTabs(false).length, 5);
  const pane: [string, boolean, string, boolean][] = [
    ["/auth/welcome", false, "undecided", true],
    ["/legal/terms", false, "undecided", true],
    ["/devices/pair", false, "undecided", true],
    ["/legal/terms", true, "account", false],
    ["/auth/signin", false, "guest", true],
    ["/devices/pair", false, "guest", false],
    ["/settings/about", false, "undecided", false],
  ];
  for (const [p, has, mode, want] of pane) assert.equal(showsCentredPane(p, has, mode), want, `${p} ${mode}`);
  assert.ok(isOnboardingPath("/auth/x") && !isOnboardingPath("/profile"));
});

test("lock: PIN appearance, auto-lock while shown, locking after being hidden", () => {
  const t0 = 1_000_000;
  const l = new LockController(t0);
  assert.equal(l.view(), "starting");
  l.settings(false, 0);
  assert.equal(l.view(), "unlocked");
  l.settings(true, 0);
  assert.equal(l.view(), "locked", "a PIN that appears locks until unlocked");
  l.unlocked(t0);
  assert.equal(l.view(), "unlocked");
  l.hidden(t0);
  l.shown(t0 + 120000);
  assert.equal(l.view(), "locked", "auto-lock 0: two minutes hidden locks");
  l.unlocked(t0 + 120000);
  l.settings(true, 5);
  l.tick(t0 + 120000 + 4 * 60000);
  assert.equal(l.view(), "unlocked");
  l.tick(t0 + 120000 + 5 * 60000);
  assert.equal(l.view(), "locked", "auto-lock 5: five idle minutes lock");
  l.settings(false, 5);
  assert.equal(l.view(), "unlocked", "clearing the PIN clears the lock");
  l.settings(true, 5);
  assert.equal(l.view(), "locked", "not unlocked since the PIN came back");
});

test("PIN error texts", () => {
  const cases: [unknown, string][] = [
    [{ code: "InvalidArgument", message: "app-pin-locked: retry in 30 s" }, "Too many attempts. Try again in 30s."],
    [{ message: "app-pin-locked: later" }, "Too many attempts. Try again later."],
    [{ message: "app-pin-locked: retry in 0 s" }, "Too many attempts. Try again later."],
    ["app-pin-not-set: none", "No PIN is set on this device."],
    [{ message: "disk on fire" }, "disk on fire"],
    [{}, "Could not check that PIN."],
  ];
  for (const [e, want] of cases) assert.equal(pinErrorText(e), want);
});

test("journal formatting", () => {
  assert.equal(formatArgs({ a: "hello", n: 3, b: true, z: null, list: [1, 2], o: { x: 1 } }), "a=str(5), n=3, b=true, z=null, list=[2], o={}");
  const long = formatArgs({ k: Array.from({ length: 50 }, () => 1), ...Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`key${i}`, i])) });
  assert.equal(long.length, 201);
  assert.ok(long.endsWith("…"));
  assert.equal(formatActionCall("openDevice", ["dev-1", "1234", "x y", 5]), 'openDevice("dev-1", str(4), str(3), 5)');
  assert.equal(formatActionCall("renameDevice", ["dev-1"]), "renameDevice(str(5))");
  assert.deepEqual(["send:abc", "open-qr|x", "Caps", "a".repeat(25), "x1"].map(tapKey), ["send", "open-qr", "other", "other", "other"]);
  const missing: [unknown, boolean][] = [
    ["Command cancel_transfer_offer not found", true],
    ["command not found", true],
    ["Command foo bar not found", false],
    ["Command x not allowed by ACL", true],
    [{ code: "InvalidArgument", message: "unknown offer" }, false],
  ];
  for (const [e, want] of missing) assert.equal(isMissingCommand(e), want, String(e));
});
