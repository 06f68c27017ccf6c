// Bundles the page into <outdir>/index.html and two content-hashed assets.
// Usage: node build.mjs [outdir]   (default: ./dist beside this file)
import { mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const root = path.dirname(fileURLToPath(import.meta.url));
// The source page names its files as a plain static server would see them;
// the build swaps these for the hashed asset paths.
const sources = [
  { ref: "/src/main.js", file: "src/main.js" },
  { ref: "/src/style.css", file: "src/style.css" },
];

// Emptying the output folder must never reach the sources: it may not hold
// this folder, and inside it only dist/ is ours to clear.
function checkOutdir(outdir) {
  const up = path.relative(outdir, root);
  const holdsSources = !(path.isAbsolute(up) || up === ".." || up.startsWith(`..${path.sep}`));
  const down = path.relative(root, outdir);
  const inside = !(path.isAbsolute(down) || down === ".." || down.startsWith(`..${path.sep}`));
  if (holdsSources || (inside && down.split(path.sep)[0] !== "dist")) {
    throw new Error(`Refusing to build into ${outdir}: it is or holds UI sources.`);
  }
}

async function emptyDir(dir) {
  await mkdir(dir, { recursive: true });
  for (const name of await readdir(dir)) {
    await rm(path.join(dir, name), { recursive: true, force: true });
  }
}

async function bundle(outdir) {
  let result;
  try {
    result = await esbuild.build({
      absWorkingDir: root,
      entryPoints: sources.map((s) => ({ in: s.file, out: "index" })),
      entryNames: "assets/[name]-[hash]",
      outdir,
      bundle: true,
      minify: true,
      format: "esm",
      target: "chrome102",
      sourcemap: false,
      legalComments: "none",
      charset: "utf8",
      metafile: true,
      write: true,
      logLevel: "silent",
    });
  } catch (error) {
    const lines = (error.errors ?? []).map((m) => {
      const at = m.location ? `${m.location.file}:${m.location.line}:${m.location.column}: ` : "";
      return `  ${at}${m.text}`;
    });
    throw new Error(lines.length ? ["esbuild failed:", ...lines].join("\n") : error.message);
  }
  for (const w of result.warnings) console.warn(`warning: ${w.text}`);

  // Map each source file to the asset esbuild wrote for it.
  const assets = new Map();
  for (const [out, info] of Object.entries(result.metafile.outputs)) {
    if (info.entryPoint) {
      assets.set(info.entryPoint, "/" + path.relative(outdir, path.resolve(root, out)).split(path.sep).join("/"));
    }
  }
  return assets;
}

async function writeIndex(outdir, assets) {
  let html = await readFile(path.join(root, "index.html"), "utf8");
  for (const { ref, file } of sources) {
    const asset = assets.get(file);
    if (!asset) throw new Error(`esbuild produced no output for ${file}.`);
    const attr = new RegExp(`(src|href)="${ref.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")}"`, "g");
    const count = html.match(attr)?.length ?? 0;
    if (count !== 1) {
      throw new Error(`index.html must reference ${ref} exactly once (found ${count}).`);
    }
    html = html.replace(attr, `$1="${asset}"`);
  }
  await writeFile(path.join(outdir, "index.html"), html);
}

async function main() {
  const outdir = path.resolve(process.argv[2] ?? path.join(root, "dist"));
  checkOutdir(outdir);
  await emptyDir(outdir);
  const assets = await bundle(outdir);
  await writeIndex(outdir, assets);
  console.log(`UI built into ${outdir}: index.html ${[...assets.values()].join(" ")}`);
}

main().catch((error) => {
  console.error(`UI build failed: ${error?.message ?? error}`);
  process.exitCode = 1;
});
