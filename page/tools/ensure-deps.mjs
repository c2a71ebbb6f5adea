// Runs `npm ci` when package-lock.json changed since the last install, so
// several build trees can share page/node_modules. Callers hold a lock.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const lock = readFileSync(join(pageDir, "package-lock.json"));
const want = createHash("sha256").update(lock).update(process.version).digest("hex");
const marker = join(pageDir, "node_modules", ".pellun-lock-hash");
if (existsSync(marker) && readFileSync(marker, "utf8").trim() === want) process.exit(0);

const npm = process.env.NPM || "npm";
const r = spawnSync(npm, ["ci", "--no-audit", "--no-fund", "--loglevel=error"], { cwd: pageDir, stdio: "inherit" });
if (r.status !== 0) {
  console.error(`page: npm ci failed (${r.status ?? r.signal})`);
  process.exit(1);
}
writeFileSync(marker, want + "\n");
