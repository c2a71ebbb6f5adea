// The screens' actions are typed: tsc refuses a misspelt action or a wrong
// argument written the way a screen writes its calls, and takes the right ones.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import test from "node:test";

const pageDir = process.env.PAGE_DIR ?? process.cwd();

const HEAD = 'import type { Bootstrap } from "../src/backend/backend";\ndeclare const boot: Bootstrap;\nconst a = boot.backend.actions;\n';

// Each probe is one call; `error` is the diagnostic tsc must give on it, or null.
const PROBES: { name: string; call: string; error: RegExp | null }[] = [
  { name: "right", call: 'export const ok = async (): Promise<string> => (await a.setAppPin("1234"), await a.sendFiles({ kind: "device", deviceId: "d1" }, ["/tmp/a"]));', error: null },
  { name: "right-patch", call: "export const ok = () => a.updateSettings({ visible: true, autoLockMinutes: 5 });", error: null },
  { name: "misspelt", call: 'export const bad = () => a.sendFile({ kind: "device", deviceId: "d1" });', error: /error TS(2339|2551): Property 'sendFile' does not exist on type/ },
  { name: "unknown", call: 'export const bad = () => a.openTheDoor("now");', error: /error TS2339: Property 'openTheDoor' does not exist on type/ },
  { name: "wrong-type", call: 'export const bad = () => a.setFriendAutoAccept("acct", "yes");', error: /error TS2345: Argument of type '("yes"|string)' is not assignable to parameter of type 'boolean'/ },
  { name: "wrong-shape", call: 'export const bad = () => a.sendText({ kind: "device", device: "d1" }, "hi");', error: /error TS(2353|2561): Object literal may only specify known properties, (and|but) 'device' does not exist/ },
  { name: "missing", call: 'export const bad = () => a.confirmPairingSas("p1");', error: /error TS2554: Expected 2 arguments, but got 1/ },
  { name: "wrong-result", call: "export const bad = async () => { const n: number = await a.beginPairing(\"d1\"); return n; };", error: /error TS2322: Type 'string' is not assignable to type 'number'/ },
];

test("tsc refuses misspelt actions and wrong arguments, and takes the right calls", () => {
  const dir = mkdtempSync(join(pageDir, ".tsc-probe-"));
  try {
    writeFileSync(join(dir, "tsconfig.json"), JSON.stringify({ extends: "../tsconfig.json", include: ["*.ts"] }));
    for (const p of PROBES) writeFileSync(join(dir, `${p.name}.ts`), HEAD + p.call + "\n");
    const r = spawnSync(process.execPath, [join(pageDir, "node_modules", "typescript", "bin", "tsc"), "--noEmit", "--pretty", "false", "-p", dir], {
      cwd: pageDir,
      encoding: "utf8",
    });
    const lines = r.stdout.split("\n").filter((l) => l.includes("error TS"));
    for (const p of PROBES) {
      const mine = lines.filter((l) => l.includes(`${p.name}.ts(`));
      if (p.error === null) assert.deepEqual(mine, [], `${p.name}: the right call was refused`);
      else {
        assert.equal(mine.length, 1, `${p.name}: ${mine.length} errors: ${mine.join(" | ") || "none"}`);
        assert.match(mine[0], p.error, p.name);
        assert.ok(mine[0].includes(`${p.name}.ts(4,`), `${p.name}: not on its call: ${mine[0]}`);
      }
    }
    // Nothing but the probes' own errors.
    assert.equal(lines.length, PROBES.filter((p) => p.error !== null).length, lines.join("\n"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
