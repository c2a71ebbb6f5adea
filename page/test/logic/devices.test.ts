import assert from "node:assert/strict";
import { test } from "node:test";
import { type DeviceSources, guessForm, guessOs, mergeDevices, relativeTime, type UnifiedRow } from "../../src/backend/devices";
import { osOfAgent } from "../../src/backend/env";

const NOW = 1_700_000_000_000;
const SELF = "s".repeat(64);
const base = (p: Partial<DeviceSources>): DeviceSources => ({ unified: [], roster: [], friends: [], selfDeviceId: SELF, serverRoster: null, ...p });
const u = (p: Partial<UnifiedRow> & { key: string }): UnifiedRow => ({ tier: "stranger", ...p });

test("unified rows: names, status and which strangers stay", () => {
  const rows = mergeDevices(
    base({
      unified: [
        u({ key: "ble:AA:BB:CC:DD:EE:FF", on_ble: true }),
        u({ key: "lan:1", display_name: "  Pixel  ", on_lan: true, on_ble: true }),
        u({ key: "k3", device_id: "0123456789abcdef", display_name: "", paired: true }),
        u({ key: "gone", display_name: "Unpaired offline" }),
        u({ key: "k5", display_name: "Broken", paired: true, link_state: "failed", failed_reason: "" }),
        u({ key: "k6", display_name: "Why", paired: true, link_state: "failed", failed_reason: "tls pin mismatch" }),
        u({ key: "k7", display_name: "Srv", on_server: true }),
        u({ key: "k8", display_name: "Proven", paired: true, lan_proven_at_ms: NOW - 300_000 }),
      ],
    }),
    NOW,
  );
  assert.deepEqual(
    rows.map((r) => [r.key, r.name, r.status, r.online, r.paired, r.kind]),
    [
      ["ble:AA:BB:CC:DD:EE:FF", "Nearby device · E:FF", "Online · Bluetooth", true, false, "nearby"],
      ["lan:1", "Pixel", "Online · LAN", true, false, "nearby"],
      ["k3", "01234567", "Offline", false, true, "nearby"],
      ["k5", "Broken", "Connection failed", false, true, "nearby"],
      ["k6", "Why", "tls pin mismatch", false, true, "nearby"],
      ["k7", "Srv", "Online · Internet", true, false, "nearby"],
      ["k8", "Proven", "Offline · on the LAN 5m ago", false, true, "nearby"],
    ],
  );
  assert.equal(rows[3].linkFailed, true);
});

test("own devices: the server roster filters, the roster fills in, duplicates collapse", () => {
  const roster = [
    { deviceKey: "rk-self", deviceId: SELF, name: "Desk", last_active_at: 0 },
    { deviceKey: "rk-a", deviceId: "a".repeat(64), name: "Laptop", last_active_at: NOW / 1000 - 7200, deviceType: "desktop" },
    { deviceKey: "rk-b", deviceId: "b".repeat(64), name: "laptop ", last_active_at: NOW / 1000 - 60, deviceType: "desktop" },
    { deviceKey: "rk-c", deviceId: "c".repeat(64), name: "Phone", last_active_at: NOW / 1000 - 90000 },
  ];
  let rows = mergeDevices(base({ roster }), NOW);
  assert.deepEqual(
    rows.map((r) => [r.key, r.status]),
    [
      ["rk-self", "Online · This device"],
      ["rk-b", "Last seen 1m ago"],
      ["rk-c", "Last seen yesterday"],
    ],
  );
  // An online own device of that name and form hides both offline ones.
  rows = mergeDevices(base({ roster, unified: [u({ key: "u-x", tier: "own", device_id: "x".repeat(64), display_name: "LAPTOP", device_type: "desktop", on_lan: true })] }), NOW);
  assert.deepEqual(rows.map((r) => r.key), ["u-x", "rk-self", "rk-c"]);
  // With a server roster only this device and listed, unrevoked ones pass.
  rows = mergeDevices(base({ roster, serverRoster: [{ deviceId: "a".repeat(64), revoked: false }, { deviceId: "c".repeat(64), revoked: true }] }), NOW);
  assert.deepEqual(rows.map((r) => r.key), ["rk-self", "rk-a"]);
});

test("friends: added from the list, folded by name within one account", () => {
  const acct = "f".repeat(64);
  const rows = mergeDevices(
    base({
      unified: [
        u({ key: "f1", tier: "friend", display_name: "Sam", friend_account_id: acct }),
        u({ key: "f2", tier: "friend", display_name: "sam", friend_account_id: acct, on_lan: true }),
        u({ key: "f3", tier: "friend", display_name: "Sam ", friend_account_id: acct }),
        u({ key: "g1", tier: "friend", display_name: "Alex", friend_account_id: "1".repeat(64) }),
        u({ key: "g2", tier: "friend", display_name: "Alex", friend_account_id: "2".repeat(64) }),
      ],
      friends: [
        { account_id: acct, handle: "sam", online: true },
        { account_id: "9".repeat(64), handle: null, online: false },
      ],
    }),
    NOW,
  );
  assert.deepEqual(
    rows.map((r) => [r.key, r.name, r.status, r.handle ?? null]),
    [
      ["f1", "Sam", "Online · 3 devices", "@sam"],
      ["g1", "Alex", "Offline", null],
      ["g2", "Alex", "Offline", null],
      ["9".repeat(64), "99999999…", "Offline", null],
    ],
  );
});

test("guesses and relative times", () => {
  const os: [string, string, string | null, string][] = [
    ["Ana's iPhone", "", null, "apple"],
    ["Gaming PC", "", null, "windows"],
    // Nothing in the name says which system: unknown, never a guess from the form.
    ["Epic", "", null, "unknown"],
    ["pellun-b", "desktop", null, "unknown"],
    ["Box", "desktop", "linux", "linux"],
    ["Debian box", "desktop", null, "linux"],
    ["Whatever", "", "macos", "apple"],
  ];
  for (const [n, t, e, want] of os) assert.equal(guessOs(n, t, e), want, n);
  const form: [string, string, string][] = [
    ["iPad", "", "tablet"],
    ["My tab", "", "tablet"],
    ["MacBook", "", "laptop"],
    ["Tower", "desktop", "desktop"],
    ["Pixel", "mobile", "phone"],
    ["Thing", "", "generic"],
  ];
  for (const [n, t, want] of form) assert.equal(guessForm(n, t), want, n);
  const s = NOW / 1000;
  const rel: [number, string][] = [
    [0, "never"],
    [s - 30, "just now"],
    [s - 300, "5m ago"],
    [s - 3 * 3600, "3h ago"],
    [s - 30 * 3600, "yesterday"],
    [s - 5 * 86400, "5d ago"],
  ];
  for (const [at, want] of rel) assert.equal(relativeTime(at, NOW), want);
});

test("this device's own row shows the system it runs on; a sibling's stays what its name says", () => {
  const roster = [
    { deviceKey: "rk-self", deviceId: SELF, name: "Desk", last_active_at: 0, os: null },
    { deviceKey: "rk-a", deviceId: "a".repeat(64), name: "Desk two", last_active_at: NOW / 1000 - 60, os: null },
  ];
  const os = (selfOs: string | null) =>
    mergeDevices({ ...base({ roster }), selfOs }, NOW).map((r) => [r.key, r.os]);
  assert.deepEqual(os("linux"), [["rk-self", "linux"], ["rk-a", "unknown"]]);
  assert.deepEqual(os(null), [["rk-self", "unknown"], ["rk-a", "unknown"]]);
  // What the roster itself says wins.
  const named = mergeDevices({ ...base({ roster: [{ ...roster[0], os: "windows" }] }), selfOs: "linux" }, NOW);
  assert.equal(named[0].os, "windows");
  for (const [agent, want] of [
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", "android"],
    ["", null],
  ] as const)
    assert.equal(osOfAgent(agent), want, agent);
});
