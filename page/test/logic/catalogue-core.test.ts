// The page's catalogue rows against the core's, as pnctl prints them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { catalogueRows } from "../../src/errors/catalogue";
// @ts-ignore plain module shared with the generator
import { pageRowsFromCore } from "../../tools/catalogue-rows.mjs";

const pnctl = process.env.PNCTL;

test("the page's catalogue has the core's rows", { skip: pnctl ? false : "PNCTL is not set" }, () => {
  const env = { ...process.env, ASAN_OPTIONS: "detect_leaks=0" };
  const core = execFileSync(pnctl!, ["error-catalogue"], { encoding: "utf8", env })
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));
  const def = JSON.parse(execFileSync(pnctl!, ["error-lookup", "0"], { encoding: "utf8", env }));
  assert.deepEqual(catalogueRows(), pageRowsFromCore(def, core));
});
