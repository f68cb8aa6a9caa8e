// Bundles the page: src/main.ts -> main.js and src/style.css -> style.css.
//   node build.mjs <node_modules folder> <output folder>
// The packages live outside the source tree (the build folder's node_modules),
// so esbuild is loaded from there and told where to look for imports.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [nodeModules, outdir] = process.argv.slice(2);
if (!nodeModules || !outdir) {
  console.error("usage: node build.mjs <node_modules> <outdir>");
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(path.resolve(nodeModules), "noop.js"));
const esbuild = require("esbuild");

await esbuild.build({
  entryPoints: { main: path.join(here, "src/main.ts"), style: path.join(here, "src/style.css") },
  outdir,
  bundle: true,
  format: "iife",
  target: ["chrome110", "firefox110", "safari16"],
  minify: true,
  sourcemap: "linked",
  legalComments: "linked",
  nodePaths: [path.resolve(nodeModules)],
  logLevel: "warning",
});
