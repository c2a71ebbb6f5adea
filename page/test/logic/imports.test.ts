// The page's modules stay one below the other: tools/import-cycles.mjs
// refuses any import circle, type-only and lazy imports included.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import test from "node:test";

const pageDir = process.env.PAGE_DIR ?? process.cwd();

// Run from inside the tree with "." as well: a relative root must find the same circles.
function check(dir: string, cwd?: string) {
  return spawnSync(process.execPath, [join(pageDir, "tools", "import-cycles.mjs"), cwd ? "." : dir], { encoding: "utf8", cwd: cwd ?? dir });
}

test("the page's sources hold no import circle", () => {
  const r = check(join(pageDir, "src"));
  assert.equal(r.status, 0, r.stderr);
});

test("scratch trees: each circle is refused and named by its path; a shared module below two is no circle", () => {
  const cases: { name: string; files: Record<string, string>; circle: string | null }[] = [
    { name: "two modules", files: { "a.ts": 'import { b } from "./b";\nexport const a = 1;', "b.ts": 'import { a } from "./a";\nexport const b = a;' }, circle: "a.ts -> b.ts -> a.ts" },
    {
      name: "types only, through a folder's index and a .tsx",
      files: {
        "x/index.ts": 'export type { Y } from "../y";\nexport type X = 1;',
        "y.tsx": 'import type { Z } from "./z";\nexport type Y = Z;',
        "z.ts": 'import type { X } from "./x";\nexport type Z = X;',
      },
      circle: "x/index.ts -> y.tsx -> z.ts -> x/index.ts",
    },
    { name: "a lazy import back", files: { "main.ts": 'import "./shell";', "shell.ts": 'export const load = () => import("./main");' }, circle: "main.ts -> shell.ts -> main.ts" },
    { name: "a module that imports itself", files: { "self.ts": 'import * as me from "./self";\nexport const n = me;' }, circle: "self.ts -> self.ts" },
    {
      name: "a diamond and a package",
      files: { "top.ts": 'import "./l";\nimport "./r";\nimport { h } from "preact";', "l.ts": 'import "./base";', "r.ts": 'import { x } from "./base";', "base.ts": "export const x = 1;" },
      circle: null,
    },
  ];
  const root = mkdtempSync(join(tmpdir(), "pn-import-cycles-"));
  try {
    for (const [i, c] of cases.entries()) {
      const dir = join(root, String(i));
      for (const [file, text] of Object.entries(c.files)) {
        mkdirSync(dirname(join(dir, file)), { recursive: true });
        writeFileSync(join(dir, file), text);
      }
      for (const r of [check(dir), check(dir, dir)]) {
        if (c.circle === null) {
          assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
        } else {
          assert.equal(r.status, 1, `${c.name}: passed`);
          assert.ok(r.stderr.includes(`import circle: ${c.circle}`), `${c.name}: ${r.stderr}`);
        }
      }
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
