// Runs the page's unit tests with Node's own test runner.
//   node run.mjs <node_modules folder> [name.test.ts...]
// Each test file (TypeScript, beside this script) is bundled by esbuild, with
// the page modules it imports, into a temporary folder as an ES module for
// Node; `node --test` then runs them all. esbuild is loaded from the build
// folder's node_modules, as the page's bundle does (see ../build.mjs).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const [nodeModules, ...chosen] = process.argv.slice(2);
if (!nodeModules) {
  console.error("usage: node run.mjs <node_modules> [name.test.ts...]");
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(path.resolve(nodeModules), "noop.js"));
const esbuild = require("esbuild");

const files = chosen.length ? chosen : fs.readdirSync(here).filter((f) => f.endsWith(".test.ts")).sort();
if (!files.length) {
  console.error("no test files found");
  process.exit(1);
}
const out = fs.mkdtempSync(path.join(os.tmpdir(), "vintrel-page-tests-"));
let status = 1;
try {
  await esbuild.build({
    entryPoints: files.map((f) => path.join(here, f)),
    outdir: out,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    sourcemap: "inline",
    logLevel: "warning",
  });
  const bundles = fs.readdirSync(out).filter((f) => f.endsWith(".mjs")).map((f) => path.join(out, f));
  const run = spawnSync(process.execPath, ["--test", ...bundles], { stdio: "inherit" });
  status = run.status ?? 1;
} finally {
  fs.rmSync(out, { recursive: true, force: true });
}
process.exit(status);
