// scripts/setup's package step as a user with sudo sees it. sudo resets the environment, so what
// apt-get must see has to be given through sudo, not to it. There is no sudo here (and the real one
// would run the system's apt-get), so a stand-in resets the environment as sudo's env_reset does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const setupScript = path.resolve(here, "../../scripts/setup");
const COMMAND_DEADLINE_MS = 120_000;

function run(command, args, { env, cwd }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
    child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // gone already
      }
    }, COMMAND_DEADLINE_MS);
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once("close", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

async function script(dir, name, text) {
  const file = path.join(dir, name);
  await writeFile(file, `#!/bin/sh\n${text}`);
  await chmod(file, 0o755);
}

test("a user with sudo gets apt-get's questions answered too", async (t) => {
  const dir = await mkdtemp(path.join(tmpdir(), "talvio-setup-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  // A copy of the script in a tree with nothing else: it stops after the package step.
  const tree = path.join(dir, "tree");
  await mkdir(path.join(tree, "scripts"), { recursive: true });
  await copyFile(setupScript, path.join(tree, "scripts/setup"));
  const bin = path.join(dir, "bin");
  await mkdir(bin);
  const log = path.join(dir, "apt-get.log");
  await script(bin, "id", 'if [ "$1" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi\n');
  await script(bin, "dpkg-query", "exit 1\n"); // nothing is installed
  await script(bin, "sudo", 'exec env -i PATH="$PATH" "$@"\n');
  await script(bin, "apt-get", `echo "$* DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}" >> "${log}"\n`);

  const env = { PATH: `${bin}:${process.env.PATH}`, HOME: dir };
  const result = await run("bash", [path.join(tree, "scripts/setup")], { env, cwd: dir });
  assert.match(result.stdout, /^setup: installing /m, result.stderr);
  const lines = (await readFile(log, "utf8")).split("\n").filter(Boolean);
  const install = lines.find((line) => line.startsWith("install "));
  assert.ok(install, `apt-get install ran: ${lines}`);
  assert.match(install, / DEBIAN_FRONTEND=noninteractive$/);
});
