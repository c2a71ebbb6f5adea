import assert from "node:assert/strict";
import { test } from "node:test";
import { createBootstrap, REGISTRATIONS } from "../../src/backend/backend";
import { FakeEnv, nativeWith, settle } from "./fake";
import { textWithCode } from "../../src/errors/classify";

async function booted(account: boolean, tweak?: (n: ReturnType<typeof nativeWith>) => void) {
  const native = nativeWith({ account });
  tweak?.(native);
  const env = new FakeEnv();
  const boot = createBootstrap(native, env);
  await boot.start();
  await settle();
  return { native, env, boot };
}

test("start-up without an account: new_core first, the six registrations in order, no adopt, no link poll", async () => {
  const { native, env, boot } = await booted(false);
  const names = native.names();
  assert.equal(names[0], "new_core");
  assert.deepEqual(native.calls[0].args, { downloadDir: null });
  const regs = names.filter((n) => n.startsWith("register_") && n !== "register_peer_phase_listener");
  assert.deepEqual(regs, [...REGISTRATIONS]);
  for (const r of REGISTRATIONS) assert.ok(names.indexOf(r) > 0);
  for (const c of ["start_receiver", "start_discovery", "start_ble_control", "register_with_server", "get_init_state"]) assert.equal(native.count(c), 0, c);
  assert.ok(native.listening("onIncomingSession") && native.listening("onGroupsChanged"));
  const before = native.count("server_link_status");
  await env.advance(15000);
  assert.equal(native.count("server_link_status"), before);
  assert.equal(boot.phase.get(), "running");
  assert.equal(boot.stores.settings.get().caps.cancelOffer, true, "a failing probe that is not a missing command still sets the cap");
  assert.equal(boot.stores.settings.get().caps.journal, true);
  assert.equal(boot.stores.settings.get().downloadDir, "/home/u/Downloads");
});

test("start-up with an account adopts, registers with the server and polls the link", async () => {
  const { native, env, boot } = await booted(true);
  const names = native.names();
  const order = ["start_receiver", "start_discovery", "set_ble_visible", "start_ble_control", "register_with_server", "start_presence_heartbeat"];
  const at = order.map((c) => names.indexOf(c));
  assert.ok(at.every((i, k) => i > 0 && (k === 0 || i > at[k - 1])), `adopt order: ${at}`);
  assert.deepEqual(native.calls.find((c) => c.cmd === "set_ble_visible")?.args, { mode: "contacts-only" });
  const acct = boot.stores.account.get();
  assert.deepEqual([acct.hasAccount, acct.mode, acct.handle, acct.serverConnected, acct.serverHost], [true, "account", "@sam", true, "signal.test.invalid"]);
  const polls = native.count("server_link_status");
  native.on("server_link_status", { revoked: false, server_live: false });
  await env.advance(5000);
  assert.equal(native.count("server_link_status"), polls + 1);
  assert.equal(boot.stores.account.get().serverConnected, false);
});

test("a failing new_core stops start-up", async () => {
  const { native, boot } = await booted(false, (n) =>
    n.on("new_core", () => {
      throw { code: "Io", message: "no data dir" };
    }),
  );
  assert.deepEqual(native.names(), ["new_core"]);
  assert.equal(boot.phase.get(), "boot-failed");
  assert.deepEqual(boot.bootError.get(), { code: "Io", message: "no data dir" }, "the reason is kept for the screens");
});

test("a command that is not built is asked once and never reported as a failure", async () => {
  const notBuilt = () => {
    throw { code: "Internal", message: "set_app_foreground is not built in this program yet" };
  };
  const { native, env } = await booted(true, (n) => n.on("set_app_foreground", notBuilt));
  const appends = () => native.calls.filter((c) => c.cmd === "error_journal_append" && c.args.level === "error").length;
  const asked = native.count("set_app_foreground");
  for (let i = 0; i < 3; i++) {
    env.setVisible(true);
    await settle();
  }
  assert.ok(asked <= 1, `asked ${asked} times during start-up`);
  assert.equal(native.count("set_app_foreground"), 1, "later edges get the remembered answer");
  assert.equal(appends(), 0, "no error-journal entry for a capability answer");
  // Any other failure still reaches the error sink.
  native.on("list_friends", () => {
    throw { code: "Io", message: "disk gone" };
  });
  await env.advance(61000);
  env.setVisible(true);
  await settle();
  assert.ok(native.calls.some((c) => c.cmd === "error_journal_append" && String(c.args.message).includes("disk gone")));
});

test("a guest's start-up takes discovery's \"no account\" as an answer, and starts it once it has an account; any other failure is reported", async () => {
  const noAccount = () => {
    throw { code: "NoAccount", message: "no account" };
  };
  const appends = (n: ReturnType<typeof nativeWith>) =>
    n.calls.filter((c) => c.cmd === "error_journal_append" && String(c.args.message).includes("startDiscovery")).length;
  const guest = nativeWith({ account: false });
  guest.on("start_discovery", noAccount);
  const env = new FakeEnv();
  env.storage.setItem("pn.guestMode", "1");
  const guestBoot = createBootstrap(guest, env);
  await guestBoot.start();
  await settle();
  assert.equal(guest.count("start_discovery"), 1);
  assert.equal(appends(guest), 0);

  // The guest then makes an account: the account's discovery starts now, the receiver is not started twice.
  guest.on("start_discovery", () => null);
  guest.on("create_account", () => null);
  await guestBoot.backend.actions.createAccount("Desk");
  await settle();
  assert.equal(guest.count("start_discovery"), 2);
  assert.equal(guest.count("start_receiver"), 1);
  // Once started, a later adopt does not start it again.
  await guestBoot.backend.actions.createAccount("Desk");
  await settle();
  assert.equal(guest.count("start_discovery"), 2);

  const failing = nativeWith({ account: false });
  failing.on("start_discovery", () => {
    throw { code: "Io", message: "socket gone" };
  });
  const env2 = new FakeEnv();
  env2.storage.setItem("pn.guestMode", "1");
  await createBootstrap(failing, env2).start();
  await settle();
  assert.equal(appends(failing), 1);
});

test("capability probes read a missing command as missing", async () => {
  const { boot } = await booted(false, (n) => {
    n.handlers.delete("cancel_transfer_offer");
    n.handlers.delete("error_journal_path");
    n.on("grant_settings_supported", true);
  });
  const caps = boot.stores.settings.get().caps;
  assert.deepEqual([caps.cancelOffer, caps.journal, caps.grantSettings, caps.journalLevel], [false, false, true, true]);
});

test("running-transfers report: emitted only when the count changes", async () => {
  const { native, boot } = await booted(false);
  const file = (id: string) => ({ id, direction: "sent" as const, peer: "p", peerDeviceId: "d", state: "pending" as const, items: [{ key: id + "f", name: "x", size: 10 }], cancellable: true, pausable: true });
  boot.addTransfer(file("s1"));
  boot.addTransfer(file("s2"));
  native.fire("onProgress", { sessionId: "s1", fileId: "s1f", committed_offset: 1 });
  native.fire("onProgress", { sessionId: "s2", fileId: "s2f", committed_offset: 1 });
  native.fire("onProgress", { sessionId: "s2", fileId: "s2f", committed_offset: 5 });
  native.fire("onFileCompleted", { sessionId: "s1", fileId: "s1f" });
  native.fire("onProgress", { sessionId: "unknown", fileId: "x", committed_offset: 5 });
  await settle();
  const reports = native.emitted.filter((e) => e.event === "ui://running-transfers").map((e) => e.payload);
  assert.deepEqual(reports, [
    { label: "main", running: 0 },
    { label: "main", running: 1 },
    { label: "main", running: 2 },
    { label: "main", running: 1 },
  ]);
});

test("incoming sessions, failures and history removal", async () => {
  const { native, boot } = await booted(false);
  native.fire("onIncomingSession", { session: { sessionId: "r1", senderName: "Ana", senderDeviceId: "d1", files: [{ fileId: "f", name: "a", size: 7 }] } });
  native.fire("onIncomingSessionFailed", { sessionId: "r1", error: { code: "Transport", message: "x", errorCode: "E-2005" } });
  let t = boot.stores.transfers.get().active[0];
  assert.deepEqual([t.id, t.direction, t.totalBytes, t.state, t.error], ["r1", "received", 7, "failed", "The connection to the other device dropped. (E-2005)"]);
  native.on("list_transfer_history", [{ id: "r1", direction: "recv", status: "failed", files: [] }]);
  native.fire("onTransferHistoryChanged", null);
  await settle();
  // Recorded, the row keeps its final state until the user is done with it.
  t = boot.stores.transfers.get().active[0];
  assert.deepEqual([t?.id, t?.state], ["r1", "failed"]);
  assert.equal(boot.stores.transfers.get().history.length, 1);
  await boot.backend.actions.dismissTransfer("r1");
  assert.equal(boot.stores.transfers.get().active.length, 0);
  assert.equal(boot.stores.transfers.get().history.length, 1);
});

test("a send whose last events were missed is settled by its record and kept until dismissed", async () => {
  const { native, boot } = await booted(false);
  boot.addTransfer({ id: "s9", direction: "sent", peer: "p", peerDeviceId: "d", state: "running", items: [{ key: "f", name: "x", size: 10 }], cancellable: true, pausable: true });
  native.fire("onProgress", { sessionId: "s9", fileId: "f", committed_offset: 4 });
  native.on("list_transfer_history", [{ id: "s9", direction: "send", status: "completed", files: [{ name: "x", size: 10, bytes_done: 10 }] }]);
  native.fire("onTransferHistoryChanged", null);
  await settle();
  const t = boot.stores.transfers.get().active[0];
  assert.deepEqual([t?.state, t?.doneBytes, t?.items[0].status], ["complete", 10, "done"]);
  // A running row is never dismissed.
  boot.addTransfer({ id: "s10", direction: "sent", peer: "p", peerDeviceId: "d", state: "running", items: [{ key: "g", name: "y", size: 1 }], cancellable: true, pausable: true });
  await boot.backend.actions.dismissTransfer("s10");
  await boot.backend.actions.dismissTransfer("s9");
  assert.deepEqual(boot.stores.transfers.get().active.map((r) => r.id), ["s10"]);
});

test("auto-register retrier: retries every 20 s, a kick restarts, no account stops it", async () => {
  let fail = true;
  const { native, env, boot } = await booted(true, (n) =>
    n
      .on("register_with_server", () => {
        if (fail) throw { code: "Transport", message: "down" };
        return null;
      })
      .on("server_link_status", () => ({ revoked: false, server_live: !fail })),
  );
  assert.equal(native.count("register_with_server"), 1);
  await env.advance(19999);
  assert.equal(native.count("register_with_server"), 1);
  await env.advance(1);
  assert.equal(native.count("register_with_server"), 2);
  assert.ok(env.logs.some((l) => l.includes("auto-register/heartbeat failed (attempt 1); retrying in 20000ms")));
  assert.ok(!env.logs.some((l) => l.includes("(attempt 2)")));
  await env.advance(3 * 20000);
  assert.ok(env.logs.some((l) => l.includes("(attempt 5)")));
  fail = false;
  native.fire("onRosterUpdated", {});
  await settle();
  assert.equal(boot.stores.account.get().serverConnected, true);
  const n = native.count("register_with_server");
  await env.advance(60000);
  assert.equal(native.count("register_with_server"), n, "no retries once connected");
  native.on("has_account", false);
  native.fire("onAccountRevoked", { account_id: "acc" });
  await settle();
  await boot.retrier.kick();
  await env.advance(60000);
  assert.equal(native.count("register_with_server"), n, "without an account the retrier stops for good");
});

test("foreground edge: after the machine slept, set_app_foreground within ten seconds", async () => {
  const { native, env } = await booted(true);
  const before = native.count("set_app_foreground");
  await env.advance(30000);
  assert.equal(native.count("set_app_foreground"), before, "no edge while awake");
  env.sleep(130000);
  await env.advance(10000);
  assert.equal(native.count("set_app_foreground"), before + 1);
  assert.deepEqual(native.calls.filter((c) => c.cmd === "set_app_foreground")[0].args, { isForeground: true });
  // A visible edge right after shares the friend list call's 60 s window.
  const friends = native.count("list_friends");
  env.setVisible(true);
  await settle();
  assert.equal(native.count("set_app_foreground"), before + 2);
  assert.equal(native.count("list_friends"), friends);
});

test("the UI feed: generations order peer records, new subscribers get the latest", async () => {
  const { native, boot } = await booted(false);
  const seen: unknown[] = [];
  const off = await boot.backend.actions.subscribeEvents((ev: unknown) => seen.push(ev));
  await settle();
  assert.equal(native.count("register_peer_phase_listener"), 1);
  native.fire("onPeerTransferPhase", { peer_device_id: "p", phase: "active", generation: 5 });
  native.fire("onPeerTransferPhase", { peer_device_id: "p", phase: "idle", generation: 4 });
  native.fire("onPeerLinkState", { peer_device_id: "p", lane: "ble", phase: "up", generation: 3 });
  native.fire("onTransferBlocked", { sessionId: "s", reason: "moon-phase", side: "x" });
  native.fire("onQuickShareLaneDown", { lane: "wifi" });
  native.fire("onGuidedStep", { sessionId: "s", step: { lane: "teleport", action: "enable" } });
  assert.deepEqual(
    seen.map((e: any) => [e.type, e.phase ?? e.reason ?? null]),
    [
      ["peer-transfer-phase", "active"],
      ["peer-link-state", "up"],
      ["transfer-blocked", "peer-paused"],
    ],
  );
  off();
  const late: any[] = [];
  await boot.backend.actions.subscribeEvents((ev: unknown) => late.push(ev));
  await settle();
  assert.deepEqual(late.map((e) => [e.type, e.generation]), [["peer-transfer-phase", 5], ["peer-link-state", 3]]);
  assert.equal(native.count("register_peer_phase_listener"), 1);
});

test("debug journal lines hide texts and skip the journal's own commands", async () => {
  const { native, boot } = await booted(false, (n) => n.on("journal_level", "debug").on("clipboard_copy_text", null));
  await boot.backend.actions.copyText("secret text");
  await settle();
  const lines = native.calls.filter((c) => c.cmd === "error_journal_append").map((c) => `${c.args.tag} ${c.args.message}`);
  assert.ok(lines.includes("ui copyText(str(11))"), lines.join("\n"));
  assert.ok(lines.includes("ffi::call clipboard_copy_text(text=str(11))"));
  assert.ok(lines.some((l) => /^ffi::call clipboard_copy_text -> ok dur_ms=\d+$/.test(l)));
  assert.ok(!lines.some((l) => l.includes("secret")));
  assert.ok(!lines.some((l) => l.includes("error_journal_append(")));
});

test("a recovered account is adopted: receiver, discovery and the server start without a restart", async () => {
  const { native, boot } = await booted(false);
  for (const c of ["start_receiver", "start_discovery", "register_with_server"]) assert.equal(native.count(c), 0, c);
  native.on("recover_account", () => {
    native.on("has_account", true);
    return null;
  });
  await boot.backend.actions.recoverAccount("a@example.org", "123456", "w ".repeat(12).trim().split(" "));
  await settle();
  const names = native.names();
  const at = ["recover_account", "start_receiver", "start_discovery", "register_with_server", "start_presence_heartbeat"].map((c) => names.indexOf(c));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), `recovery, then adopt: ${at}`);
  assert.equal(boot.stores.account.get().hasAccount, true);
});

test("friend requests and friends are asked again when the heartbeat reached the server, and with Refresh from server", async () => {
  let contact = 1000;
  const { native, env, boot } = await booted(true, (n) =>
    n.on("server_link_status", () => ({ revoked: false, server_live: true, last_server_contact_secs: contact, last_friend_reconcile_secs: 5 })),
  );
  await env.advance(61000);
  const requests = () => native.count("list_friend_requests");
  const friends = () => native.count("list_friends");
  const [r0, f0] = [requests(), friends()];
  // No contact since the last ask: nothing.
  await env.advance(20000);
  assert.deepEqual([requests(), friends()], [r0, f0]);
  native.on("list_friend_requests", [{ from_account: "c".repeat(64), from_handle: "cy", created_at: 1 }]);
  contact += 20;
  await env.advance(5000);
  assert.equal(requests(), r0 + 1, "a request made meanwhile is listed");
  assert.equal(friends(), f0 + 1);
  assert.equal(boot.stores.friends.get().requests.length, 1);
  // Heartbeats closer than 15 s apart ask once.
  contact += 5;
  await env.advance(5000);
  assert.equal(requests(), r0 + 1);
  const r1 = requests();
  await boot.backend.actions.refreshFriends();
  assert.equal(requests(), r1 + 1, "Refresh from server asks for requests too");
});

test("an offer that ran out of time here keeps its one card until it is not shown again", async () => {
  const { native, env, boot } = await booted(true);
  const offer = { offer_id: "of-1", from_account: "c".repeat(64), from_display_name: "cy", files: [{ name: "a", size: 3 }], total_size: 3 };
  const offers = () => boot.stores.transfers.get().offers.map((o) => o.id);
  native.fire("onIncomingOffer", offer);
  native.fire("onOfferDismissed", { offer_id: "of-1", reason: "expired" });
  await env.advance(20000);
  assert.deepEqual(offers(), ["of-1"], "the card stays while the next heartbeat may show it again");
  native.fire("onIncomingOffer", offer);
  await env.advance(60000);
  assert.deepEqual(offers(), ["of-1"], "shown again: one card, no missed record");
  assert.equal(boot.stores.transfers.get().missed.length, 0);
  native.fire("onOfferDismissed", { offer_id: "of-1", reason: "expired" });
  await env.advance(45000);
  assert.deepEqual(offers(), [], "not shown again: gone, and missed");
  assert.deepEqual(boot.stores.transfers.get().missed.map((m) => [m.id, m.reason]), [["of-1", "expired"]]);
  // A cancel takes the card at once; an offer answered during the wait leaves nothing missed.
  native.fire("onIncomingOffer", { ...offer, offer_id: "of-2" });
  native.fire("onOfferDismissed", { offer_id: "of-2", reason: "cancelled" });
  assert.ok(!offers().includes("of-2"));
  native.fire("onIncomingOffer", { ...offer, offer_id: "of-3" });
  native.fire("onOfferDismissed", { offer_id: "of-3", reason: "expired" });
  native.on("respond_transfer_offer", null);
  await boot.backend.actions.respondToOffer("of-3", true);
  await env.advance(45000);
  assert.ok(!boot.stores.transfers.get().missed.some((m) => m.id === "of-3"));
});

test("a friend's device row that changes has the friends list read again", async () => {
  const friend = "c".repeat(64);
  const { native, env, boot } = await booted(true);
  native.on("friends_snapshot", [{ account_id: friend, handle: "cy", online: true, auto_accept: false }]);
  const reads = native.count("friends_snapshot");
  const row = (on: boolean) => ({ device: { key: "d".repeat(64), device_id: "d".repeat(64), display_name: "cy", tier: "friend", friend_account_id: friend, on_server: on, on_lan: false, on_ble: false, link_state: on ? "reachable" : "offline" } });
  native.fire("onUnifiedDeviceAppeared", row(true));
  native.fire("onUnifiedDeviceUpdated", row(true));
  await env.advance(300);
  assert.equal(native.count("friends_snapshot"), reads + 1, "a burst of row changes reads once");
  assert.equal(boot.stores.friends.get().friends[0].online, true);
  native.on("friends_snapshot", [{ account_id: friend, handle: "cy", online: false, auto_accept: false }]);
  native.fire("onUnifiedDeviceUpdated", row(false));
  await env.advance(300);
  assert.equal(boot.stores.friends.get().friends[0].online, false, "Friends says what Home says");
  // A stranger's row reads nothing.
  native.fire("onUnifiedDeviceAppeared", { device: { key: "s", tier: "stranger", on_lan: true } });
  await env.advance(300);
  assert.equal(native.count("friends_snapshot"), reads + 2);
});

test("leaving an offer's files in the mailbox withdraws the offer and puts its row away", async () => {
  const { native, boot } = await booted(true);
  native.on("send_offer_files_via_mailbox", null).on("cancel_transfer_offer", null).on("retry_offer_send", null);
  boot.addTransfer({ id: "of-9", direction: "sent", peer: "cy", peerDeviceId: "d", state: "pending", items: [{ key: "f", name: "x", size: 1 }], cancellable: false, pausable: false });
  await boot.backend.actions.sendOfferFilesViaMailbox("of-9");
  const names = native.names();
  assert.ok(names.lastIndexOf("cancel_transfer_offer") > names.lastIndexOf("send_offer_files_via_mailbox"), "withdrawn after the files are in");
  assert.deepEqual(native.calls.filter((c) => c.cmd === "cancel_transfer_offer").at(-1)?.args, { offerId: "of-9" });
  assert.deepEqual(boot.stores.transfers.get().active, []);
  native.fire("onOfferStatus", { offer_id: "of-9", status: "cancelled" });
  assert.deepEqual(boot.stores.transfers.get().active, [], "the withdrawn offer's status changes nothing");
  // Refused: the row stays and the failure is the caller's.
  boot.addTransfer({ id: "of-10", direction: "sent", peer: "cy", peerDeviceId: "d", state: "failed", items: [{ key: "f", name: "x", size: 1 }], cancellable: false, pausable: false });
  native.on("send_offer_files_via_mailbox", () => {
    throw { code: "InvalidArgument", message: "invalid argument: offer of-10 was declined by the recipient", errorCode: "E-1001" };
  });
  await assert.rejects(boot.backend.actions.sendOfferFilesViaMailbox("of-10"));
  assert.deepEqual(boot.stores.transfers.get().active.map((r) => r.id), ["of-10"]);
  await boot.backend.actions.retryOfferSend("of-10");
  assert.deepEqual(native.calls.filter((c) => c.cmd === "retry_offer_send").at(-1)?.args, { offerId: "of-10" });
});

test("a friend without a handle goes by what was typed to add them, in the lists, their devices, records and offers", async () => {
  const friend = "c".repeat(64);
  const device = "d".repeat(64);
  const { native, env, boot } = await booted(true);
  native.on("send_friend_request", friend);
  await boot.backend.actions.addFriend("cy@example.org");
  native.on("friends_snapshot", [{ account_id: friend, handle: "", online: true, auto_accept: false }]);
  native.on("list_unified_devices", [{ key: device, device_id: device, display_name: "", tier: "friend", friend_account_id: friend, on_server: true }]);
  native.on("list_transfer_history", [{ id: "s1", direction: "send", peer_device_id: device, peer_account_id: friend, status: "completed", files: [{ name: "a", size: 1, bytes_done: 1 }] }]);
  await boot.refresh.friends();
  await boot.refresh.unified();
  await boot.refresh.history();
  assert.deepEqual(boot.stores.friends.get().friends.map((f) => f.name), ["cy@example.org"]);
  assert.deepEqual(boot.stores.devices.get().filter((r) => r.kind === "friend").map((r) => r.name), ["cy@example.org"]);
  assert.equal(boot.stores.transfers.get().history[0].peer, "cy@example.org");
  native.fire("onIncomingOffer", { offer_id: "of-1", from_account: friend, from_display_name: "", files: [], total_size: 0 });
  assert.equal(boot.stores.transfers.get().offers[0].peer, "cy@example.org");
  // A handle of their own wins; an account id typed is no name.
  native.on("friends_snapshot", [{ account_id: friend, handle: "cy", online: true, auto_accept: false }]);
  await boot.refresh.friends();
  assert.deepEqual(boot.stores.devices.get().filter((r) => r.kind === "friend").map((r) => r.name), ["cy"]);
  native.on("send_friend_request", "e".repeat(64));
  await boot.backend.actions.addFriend("e".repeat(64));
  assert.ok(!(env.storage.getItem("pn.friendNames") ?? "").includes("e".repeat(64) + '":"' + "e".repeat(64)));
});

test("a send to someone the server no longer calls a friend says so, not that a name was mistyped", async () => {
  const friend = "c".repeat(64);
  const { native, boot } = await booted(true);
  native.on("friends_snapshot", [{ account_id: friend, handle: "cy", online: true, auto_accept: false }]);
  await boot.refresh.friends();
  native.on("read_file_meta", { fileId: "f".repeat(32), name: "a", size: 1 });
  native.on("list_friend_devices", () => {
    throw { code: "InvalidArgument", message: "friend not found: not_found [E-5C09]", errorCode: "E-5C09" };
  });
  await assert.rejects(boot.backend.actions.sendFiles({ kind: "friend", account: friend }, ["/tmp/a"]), (e: Error) => {
    assert.equal(textWithCode(e), "This cannot reach cy: you are not friends on the server any more. Ask them to add you again.");
    return true;
  });
});

test("an own device heard on the LAN that the server's roster did not list has the roster read again", async () => {
  const self = "a".repeat(64);
  const other = "e".repeat(64);
  const { native, env, boot } = await booted(true, (n) => n.on("get_server_roster", [{ deviceId: self, revoked: false }]));
  await settle();
  const reads = native.count("get_server_roster");
  const row = { device: { key: other, device_id: other, display_name: "Desk C", tier: "own", on_lan: true, link_state: "reachable" } };
  native.fire("onUnifiedDeviceAppeared", row);
  await settle();
  assert.deepEqual(boot.stores.devices.get().filter((r) => r.deviceId === other), [], "not listed by the roster read before");
  assert.equal(native.count("get_server_roster"), reads + 1);
  // The roster read now lists it: the device shows.
  native.on("get_server_roster", [{ deviceId: self, revoked: false }, { deviceId: other, revoked: false }]);
  await env.advance(3000);
  native.fire("onUnifiedDeviceUpdated", row);
  await settle();
  assert.deepEqual(boot.stores.devices.get().filter((r) => r.deviceId === other).map((r) => r.status), ["Online · LAN"]);
  // Listed: updates ask nothing more.
  const after = native.count("get_server_roster");
  await env.advance(3000);
  native.fire("onUnifiedDeviceUpdated", row);
  await settle();
  assert.equal(native.count("get_server_roster"), after);
});
