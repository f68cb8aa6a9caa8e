// Bundles the page: src/main.ts -> main.js and src/style.css -> style.css.
//   node build.mjs <node_modules folder> <output folder>
// The packages live outside the source tree (the build folder's node_modules),
// so esbuild is loaded from there and told where to look for imports.
import fs from "node:fs";
import zlib from "node:zlib";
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

// What the first screen does not need (the editor, the diff view) is
// imported when first used and lands in chunks of its own, loaded then.
// Chunks from an earlier build are removed first: their names carry a hash
// of their content, so stale ones would pile up.
const chunkDir = path.join(outdir, "chunks");
fs.rmSync(chunkDir, { recursive: true, force: true });

const result = await esbuild.build({
  entryPoints: { main: path.join(here, "src/main.ts"), style: path.join(here, "src/style.css") },
  outdir,
  bundle: true,
  format: "esm",
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  target: ["chrome110", "firefox110", "safari16"],
  minify: true,
  sourcemap: "linked",
  legalComments: "linked",
  nodePaths: [path.resolve(nodeModules)],
  logLevel: "warning",
  metafile: true,
});

// licenses.txt beside the bundle: name, version, licence and licence text of
// every npm package whose code went into it, taken from the bundle's inputs.
const packages = new Map();
for (const input of Object.keys(result.metafile.inputs)) {
  const parts = input.split(/[\\/]/);
  const at = parts.lastIndexOf("node_modules");
  if (at < 0) continue;
  const depth = parts[at + 1].startsWith("@") ? 2 : 1;
  const dir = parts.slice(0, at + 1 + depth).join("/");
  if (!packages.has(dir)) packages.set(dir, parts.slice(at + 1, at + 1 + depth).join("/"));
}
const sections = [];
for (const [dir, name] of [...packages].sort((a, b) => a[1].localeCompare(b[1]))) {
  const meta = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
  const licenceFile = fs.readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
  if (!licenceFile) throw new Error(`${name}: no licence file in ${dir}`);
  const text = fs.readFileSync(path.join(dir, licenceFile), "utf8").trim();
  sections.push(`${name} ${meta.version} (${meta.license ?? "see below"})\n\n${text}\n`);
}
fs.writeFileSync(
  path.join(outdir, "licenses.txt"),
  "Packages bundled into the page's script\n\n" + sections.join("\n" + "-".repeat(72) + "\n\n"),
);

// Pre-compressed copies of the bundle, served to browsers that accept gzip:
// the script is most of what a page load carries.
const chunks = fs.existsSync(chunkDir) ? fs.readdirSync(chunkDir).filter((f) => f.endsWith(".js")) : [];
for (const name of ["main.js", "style.css", ...chunks.map((f) => "chunks/" + f)]) {
  const file = path.join(outdir, name);
  fs.writeFileSync(file + ".gz", zlib.gzipSync(fs.readFileSync(file), { level: 9 }));
}
