// Bundles the tests with esbuild and runs them under node's test runner.
//   node tools/test.mjs logic|scenarios [file name filter]
// Scenarios need the built page (PAGE_DIST, default dist/) and Chromium.
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const suite = process.argv[2];
if (suite !== "logic" && suite !== "scenarios") {
  console.error("usage: test.mjs logic|scenarios");
  process.exit(2);
}
const srcDir = join(pageDir, "test", suite);
const outDir = resolve(process.env.PN_PAGE_TEST_OUT || join(tmpdir(), `pellun-page-tests-${process.pid}`), suite);
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });

const only = process.argv[3];
const tests = readdirSync(srcDir).filter((f) => (f.endsWith(".test.ts") || f.endsWith(".test.tsx")) && (!only || f.includes(only)));
await build({
  absWorkingDir: pageDir,
  entryPoints: tests.map((f) => join(srcDir, f)),
  outdir: outDir,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node18",
  jsx: "automatic",
  jsxImportSource: "preact",
  external: ["playwright-core"],
  define: { __PN_SIGNAL_URL__: JSON.stringify("wss://signal.test.invalid/ws") },
  banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" },
  logLevel: "warning",
});

const files = readdirSync(outDir)
  .filter((f) => f.endsWith(".test.mjs"))
  .map((f) => join(outDir, f));
const env = { ...process.env, PAGE_DIR: pageDir };
const r = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit", env, cwd: pageDir });
if (!process.env.PN_PAGE_TEST_OUT) rmSync(outDir, { recursive: true, force: true });
process.exit(r.status ?? 1);
