import assert from "node:assert/strict";
import { test } from "node:test";
import { createBootstrap } from "../../src/backend/backend";
import {
  clipRows,
  clipSource,
  looksLikeCode,
  pasteProgressText,
  pendingText,
  postStatus,
  shortFolder,
  statusOf,
} from "../../src/backend/clipboard";
import type { DeviceRow } from "../../src/backend/devices";
import { FakeEnv, nativeWith, settle } from "./fake";

test("clipboard: text that looks like code is monospaced, other text is not", () => {
  const cases: [string, boolean][] = [
    ["npm run build", true],
    ["https://example.invalid/x", true],
    ["   indented", true],
    ["kubectl get pods", true],
    ["f(x) = 1;", true],
    ["hello (world)", false],
    ["a = b", false],
    ["npmrun", false],
    ["", false],
  ];
  for (const [text, mono] of cases) assert.equal(looksLikeCode(text), mono, text);
});

test("clipboard: who copied a clip, by the own devices' names", () => {
  const own = { kind: "own", deviceId: "d".repeat(64), name: "Laptop" } as DeviceRow;
  const friend = { kind: "friend-device", deviceId: "f".repeat(64), name: "Theirs" } as DeviceRow;
  assert.equal(clipSource(true, "d".repeat(64), [own]), "This device");
  assert.equal(clipSource(false, "d".repeat(64), [own]), "Laptop");
  assert.equal(clipSource(false, "f".repeat(64), [own, friend]), "ffffffff…");
  assert.equal(clipSource(false, "", [own]), "Unknown device");
  const [row] = clipRows(
    [{ key: "k", kind: "files", preview: "a.txt", bytes: 3, file_count: 2, ts_ms: 5, origin_device: "d".repeat(64), origin_local: false, pinned: true }],
    [own],
  );
  assert.deepEqual(row, { key: "k", source: "Laptop", at: 5, content: "a.txt", bytes: 3, mono: false, pinned: true, kind: "files", fileCount: 2 });
});

test("clipboard: status texts and which message stays on screen", () => {
  assert.equal(pendingText([{ name: "x".repeat(70) }]), `${"x".repeat(64)}… copied on another device — paste to fetch`);
  assert.equal(pendingText([{ name: "a" }, { name: "b" }]), "2 files copied on another device — paste to fetch");
  const failed = (clipId: string, error: string) => statusOf("onClipboardFailed", { clipId, error })!;
  const texts: [string, string][] = [
    ["clip-publish-failed: too big", "This copy was not shared with your devices"],
    ["clip-source-unreachable", "Can't reach the device that copied this — is it on and on this network?"],
    ["clip-timed-out", "The other device never sent the copied files"],
    ["clip-expired", "That clipboard item is gone — copy it again"],
    ["clip-blocked", "Click the pellun window, then paste again"],
    ["clip-paste-failed", "That paste didn't finish — right-click the folder and try again"],
    ["something else", "Clipboard files could not be fetched"],
  ];
  for (const [error, text] of texts) assert.equal(failed("c", error).text, text, error);
  const ready: [unknown, string][] = [
    [{ clipId: "c", localPaths: ["/a"] }, "Clipboard file ready — paste again"],
    [{ clipId: "c", localPaths: ["/photos"], folders: 1 }, "Clipboard folder ready — paste again"],
    [{ clipId: "c", localPaths: ["/a", "/photos"], folders: 1 }, "Clipboard files ready — paste again"],
  ];
  for (const [payload, text] of ready) assert.equal(statusOf("onClipboardFilesReady", payload)!.text, text);
  assert.equal(pasteProgressText({ name: "a.bin", phase: "copying", bytes: 5, size: 0 }), "Pasting a.bin… 0%");
  assert.equal(pasteProgressText({ name: "a.bin", phase: "copying", bytes: 999, size: 1000 }), "Pasting a.bin… 99%");
  assert.equal(pasteProgressText({ name: "a.bin", phase: "failed", error: "" }), "Couldn't paste a.bin — the transfer stopped");
  assert.equal(pasteProgressText({ name: "a.bin", phase: "done" }), "Pasted a.bin");
  // A second clip's failure does not replace the first clip's message; its own news does.
  const first = failed("one", "clip-expired");
  assert.equal(postStatus(first, failed("two", "clip-timed-out")), first);
  const pending = statusOf("onClipboardFilesPending", { clipId: "two", files: [{ name: "b" }] })!;
  assert.equal(postStatus(first, pending), pending);
  assert.equal(postStatus(first, failed("one", "clip-blocked")).text, "Click the pellun window, then paste again");
  assert.equal(shortFolder("/home/user/" + "d".repeat(60)).length, 44);
  assert.ok(shortFolder("/home/user/" + "d".repeat(60)).startsWith("/home/user/"));
  assert.equal(shortFolder("/short"), "/short");
});

test("clipboard: the status line clears 8 s after the last post, the consent is asked once", async () => {
  const native = nativeWith({ account: true }).on("clipboard_history", []);
  const env = new FakeEnv();
  const boot = createBootstrap(native, env);
  await boot.start();
  await settle();
  native.fire("onClipboardFailed", { clipId: "one", error: "clip-expired" });
  await env.advance(5000);
  native.fire("onClipboardFailed", { clipId: "two", error: "clip-timed-out" });
  assert.equal((boot.stores.clipboard.get().status as { text: string }).text, "That clipboard item is gone — copy it again");
  await env.advance(7999);
  assert.notEqual(boot.stores.clipboard.get().status, null);
  await env.advance(1);
  assert.equal(boot.stores.clipboard.get().status, null);

  for (let i = 0; i < 3; i++) native.fire("onClipboardFileBlocked", null);
  assert.equal(boot.stores.clipboard.get().needsFilesConsent, true);
  native.on("clipboard_set_files_auto_sync", null);
  await boot.backend.actions.resolveFilesConsent(false);
  assert.equal(native.count("clipboard_set_files_auto_sync"), 0);
  native.fire("onClipboardFileBlocked", null);
  assert.equal(boot.stores.clipboard.get().needsFilesConsent, false);
});
