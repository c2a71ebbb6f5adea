// Builds the page into one directory: index.html and assets/ (scripts,
// style sheet, fonts). The desktop shell embeds that directory.
//   node tools/build.mjs [--outdir DIR]
import { build } from "esbuild";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const outIdx = args.indexOf("--outdir");
const outdir = resolve(outIdx >= 0 ? args[outIdx + 1] : join(pageDir, "dist"));
const signalUrl = process.env.PN_SIGNAL_URL || "wss://signal.pellun.invalid/ws";

rmSync(outdir, { recursive: true, force: true });
mkdirSync(join(outdir, "assets"), { recursive: true });

const result = await build({
  absWorkingDir: pageDir,
  entryPoints: { index: "src/main.tsx" },
  outdir: join(outdir, "assets"),
  bundle: true,
  splitting: true,
  format: "esm",
  target: ["es2020", "chrome100", "safari15"],
  minify: true,
  sourcemap: false,
  legalComments: "none",
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  publicPath: "/assets",
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".woff2": "file", ".woff": "file" },
  define: { __PN_SIGNAL_URL__: JSON.stringify(signalUrl) },
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.entries(result.metafile.outputs);
const entry = outputs.find(([, o]) => o.entryPoint === "src/main.tsx");
if (!entry) throw new Error("build produced no entry module");
const css = entry[1].cssBundle;
const rel = (p) => "/" + relative(outdir, resolve(pageDir, p)).split("\\").join("/");

const html = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover" />
    <title>pellun</title>
${css ? `    <link rel="stylesheet" href="${rel(css)}" />\n` : ""}    <script type="module" src="${rel(entry[0])}"></script>
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
writeFileSync(join(outdir, "index.html"), html);
const files = outputs.map(([p]) => basename(p));
console.log(`page: ${files.length + 1} files in ${outdir}`);
