import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { cp, mkdir, mkdtemp, readdir, readFile, rm, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const uiDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const run = promisify(execFile);

function build(outdir) {
  return run(process.execPath, [path.join(uiDir, "build.mjs"), outdir], { cwd: uiDir, timeout: 120_000 });
}

async function tempDir(t) {
  const dir = await mkdtemp(path.join(tmpdir(), "talvio-ui-build-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

async function listFiles(dir, prefix = "") {
  const files = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) files.push(...(await listFiles(path.join(dir, entry.name), `${rel}/`)));
    else files.push(rel);
  }
  return files.sort();
}

test("build writes index.html and two hashed assets, the same bytes every time", async (t) => {
  const first = path.join(await tempDir(t), "out");
  const second = path.join(await tempDir(t), "out");
  // Leftovers of an older build must not survive.
  await mkdir(path.join(second, "assets"), { recursive: true });
  await writeFile(path.join(second, "assets", "index-OLD.js"), "stale");
  await writeFile(path.join(second, "stale.txt"), "stale");

  await build(first);
  await build(second);

  const files = await listFiles(first);
  assert.equal(files.length, 3, `files: ${files}`);
  assert.equal(files[2], "index.html");
  const js = files.find((f) => /^assets\/index-[A-Z0-9]+\.js$/.test(f));
  const css = files.find((f) => /^assets\/index-[A-Z0-9]+\.css$/.test(f));
  assert.ok(js && css, `files: ${files}`);

  const html = await readFile(path.join(first, "index.html"), "utf8");
  assert.match(html, new RegExp(`<script type="module" src="/${js}"></script>`));
  assert.match(html, new RegExp(`<link rel="stylesheet" href="/${css}" />`));
  assert.doesNotMatch(html, /\/src\//);

  assert.deepEqual(await listFiles(second), files);
  for (const file of files) {
    const a = await readFile(path.join(first, file));
    const b = await readFile(path.join(second, file));
    assert.ok(a.equals(b), `${file} differs between two builds`);
  }
});

test("build refuses an output folder that holds the sources", async (t) => {
  // Work on a copy, so a broken guard empties a temp folder, not the checkout.
  const parent = path.join(await tempDir(t), "work");
  const copy = path.join(parent, "ui");
  await mkdir(copy, { recursive: true });
  for (const item of ["build.mjs", "index.html", "src"]) {
    await cp(path.join(uiDir, item), path.join(copy, item), { recursive: true });
  }
  await symlink(path.join(uiDir, "node_modules"), path.join(copy, "node_modules"), "dir");

  for (const outdir of [copy, parent, path.join(copy, "src"), path.join(copy, "src", "out")]) {
    await t.test(path.relative(parent, outdir) || ".", async () => {
      const failed = await run(process.execPath, [path.join(copy, "build.mjs"), outdir]).then(
        () => null,
        (error) => error,
      );
      assert.ok(failed, "build should have failed");
      assert.notEqual(failed.code, 0);
      assert.match(failed.stderr, /UI build failed: Refusing to build into .*: it is or holds UI sources/);
      assert.deepEqual(await listFiles(path.join(copy, "src")), await listFiles(path.join(uiDir, "src")));
    });
  }
});
