// Installation end to end: the packages CPack makes from the build, scripts/install putting the
// bundle into a throwaway home, the installed program running from there, and removal.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import {
  chmod,
  chown,
  copyFile,
  cp,
  lstat,
  mkdir,
  mkdtemp,
  readFile,
  readdir,
  readlink,
  realpath,
  rm,
  stat,
  symlink,
  writeFile,
} from "node:fs/promises";
import { machine, tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const installScript = path.resolve(here, "../../scripts/install");
const buildDir = process.env.TALVIO_BUILD_DIR || path.resolve(here, "../../build");
const cpackCommand = process.env.TALVIO_CPACK || "cpack";
const version = process.env.TALVIO_VERSION;
const appId = "app.talvio";
const iconSizes = [32, 128, 256];

// Two shared cores: deadlines are generous and only bound waits on a condition.
const COMMAND_DEADLINE_MS = 180_000;
const START_DEADLINE_MS = 60_000;
const STOP_DEADLINE_MS = 30_000;
const TEST_TIMEOUT_MS = 300_000;

// Process groups still running if the runner dies mid-test; none may survive it.
const liveGroups = new Set();
function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // the group is gone already
  }
}
process.on("exit", () => liveGroups.forEach((pid) => killGroup(pid, "SIGKILL")));

async function waitFor(fn, { timeout, what }) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() >= end) throw new Error(`Timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Runs a command to its end, in a group of its own so a hung one can be ended whole.
function run(command, args, { env = process.env, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"], detached: true });
    liveGroups.add(child.pid);
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
    child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => killGroup(child.pid, "SIGKILL"), COMMAND_DEADLINE_MS);
    child.once("error", (error) => {
      clearTimeout(timer);
      liveGroups.delete(child.pid);
      reject(error);
    });
    child.once("close", (code, signal) => {
      clearTimeout(timer);
      liveGroups.delete(child.pid);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

async function runOk(command, args, options) {
  const result = await run(command, args, options);
  assert.equal(result.code, 0, `${command} ${args.join(" ")} failed:\n${result.stdout}\n${result.stderr}`);
  return result;
}

async function tempDir(t, name) {
  const dir = await mkdtemp(path.join(tmpdir(), `talvio-install-${name}-`));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

async function exists(file) {
  return lstat(file).then(
    () => true,
    (error) => (error.code === "ENOENT" ? false : Promise.reject(error)),
  );
}

// What a user's session would give the script: no XDG folders of the real user.
function userEnv(home) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("XDG_")));
  return { ...env, HOME: home };
}

function layout(home) {
  const data = path.join(home, ".local/share");
  const root = path.join(data, "talvio");
  return {
    root,
    versions: path.join(root, "versions"),
    current: path.join(root, "current"),
    launcher: path.join(home, ".local/bin/talvio"),
    entry: path.join(data, "applications", `${appId}.desktop`),
    icons: iconSizes.map((size) => ({
      size,
      file: path.join(data, `icons/hicolor/${size}x${size}/apps/${appId}.png`),
    })),
  };
}

// Root has to say so; the tests run as root here.
const isRoot = process.getuid() === 0;
const asRoot = isRoot ? ["--as-root"] : [];

function install(home, ...args) {
  return run(installScript, [...asRoot, ...args], { env: userEnv(home) });
}

// The [Desktop Entry] group of a key file as a map.
function desktopEntry(text) {
  const keys = new Map();
  let group = null;
  for (const line of text.split("\n")) {
    if (line.startsWith("[")) group = line;
    else if (group === "[Desktop Entry]" && line.includes("=")) {
      keys.set(line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1));
    }
  }
  return keys;
}

// A key file's string escapes, then the Exec key's own quoting and %% (Desktop Entry rules).
function keyFileString(value) {
  return value.replace(/\\(.)/g, (_, c) => ({ s: " ", n: "\n", t: "\t", r: "\r", "\\": "\\" })[c] ?? `\\${c}`);
}
function execArguments(value) {
  const text = keyFileString(value);
  const args = [];
  for (let i = 0; i < text.length; ) {
    if (text[i] === " ") {
      i++;
      continue;
    }
    let arg = "";
    if (text[i] === '"') {
      for (i++; i < text.length && text[i] !== '"'; i++) {
        if (text[i] === "\\") i++;
        arg += text[i];
      }
      assert.equal(text[i], '"', `unclosed quote in Exec=${value}`);
      i++;
    } else {
      for (; i < text.length && text[i] !== " "; i++) arg += text[i];
    }
    args.push(arg.replaceAll("%%", "%"));
  }
  return args;
}

async function pngSize(file) {
  const bytes = await readFile(file);
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  assert.deepEqual([...bytes.subarray(0, 8)], signature, `${file} is a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

async function makePackage(dir, generator) {
  await runOk(cpackCommand, ["-G", generator, "--config", path.join(buildDir, "CPackConfig.cmake"), "-B", dir]);
  const names = (await readdir(dir)).filter((name) => name.endsWith(generator === "TGZ" ? ".tar.gz" : ".deb"));
  assert.equal(names.length, 1, `one ${generator} package in ${dir}: ${names}`);
  return path.join(dir, names[0]);
}

let bundleDir;
let bundle;
before(async () => {
  assert.ok(version, "TALVIO_VERSION names the version the build makes");
  bundleDir = await mkdtemp(path.join(tmpdir(), "talvio-install-tgz-"));
  bundle = await makePackage(bundleDir, "TGZ");
});
after(() => bundleDir && rm(bundleDir, { recursive: true, force: true }));

test("the bundle is named for the version and platform, rooted at bin/ and share/", async () => {
  assert.equal(path.basename(bundle), `talvio-${version}-linux-${machine()}.tar.gz`);
  const { stdout } = await runOk("tar", ["-tzf", bundle]);
  const entries = stdout.split("\n").filter(Boolean);
  for (const entry of [
    "bin/talvio",
    `share/applications/${appId}.desktop`,
    ...iconSizes.map((size) => `share/icons/hicolor/${size}x${size}/apps/${appId}.png`),
  ]) {
    assert.ok(entries.includes(entry), `${entry} in ${entries}`);
  }
  assert.deepEqual(entries.filter((entry) => !/^(bin|share)(\/|$)/.test(entry)), []);
});

// A home with the characters a desktop entry must quote shows the quoting is right.
for (const homeName of ["plain", `odd home $HOME 'q"b\\s%p\`t`]) {
  test(`installs for a user whose home is "${homeName}"`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const home = path.join(await tempDir(t, "home"), homeName);
    await mkdir(home);
    const at = layout(home);

    const result = await install(home, bundle);
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, new RegExp(`^Installed Talvio ${version.replaceAll(".", "\\.")} for \\S+: `, "m"));

    assert.equal(await readlink(at.current), `versions/${version}`);
    assert.equal(await realpath(at.current), await realpath(path.join(at.versions, version)));
    assert.equal(await readlink(at.launcher), path.join(at.current, "bin/talvio"));
    const { stdout } = await runOk(at.launcher, ["--version"], { env: userEnv(home) });
    assert.equal(stdout.trim(), `Talvio ${version}`);

    const validated = await run("desktop-file-validate", [at.entry]);
    assert.equal(validated.code, 0, validated.stdout + validated.stderr);
    const entry = desktopEntry(await readFile(at.entry, "utf8"));
    assert.deepEqual(execArguments(entry.get("Exec")), [path.join(at.current, "bin/talvio")]);
    assert.equal(keyFileString(entry.get("TryExec")), path.join(at.current, "bin/talvio"));
    assert.equal(entry.get("Name"), "Talvio");
    assert.equal(entry.get("Icon"), appId);

    for (const { size, file } of at.icons) {
      assert.ok((await lstat(file)).isSymbolicLink(), `${file} is a link that follows updates`);
      assert.ok((await readlink(file)).startsWith(at.current + path.sep), `${file} leads through current`);
      assert.deepEqual(await pngSize(file), [size, size], `${file} is ${size} px`);
    }
  });
}

test("the installed program serves its page and ends on SIGTERM", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const home = await tempDir(t, "home");
  const runHome = await tempDir(t, "run");
  const installed = await install(home, bundle);
  assert.equal(installed.code, 0, installed.stderr);

  const child = spawn(layout(home).launcher, ["--serve"], {
    env: userEnv(runHome),
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // its own group: the web engine's helpers go with it
  });
  liveGroups.add(child.pid);
  t.after(() => killGroup(child.pid, "SIGKILL"));
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
  child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const url = await waitFor(() => stdout.match(/^http:\/\/127\.0\.0\.1:\d+\/#secret=\S+$/m)?.[0], {
    timeout: START_DEADLINE_MS,
    what: "the page address",
  }).catch((error) => Promise.reject(new Error(`${error.message}; the program said: ${stderr}`)));
  const response = await fetch(new URL("/", url));
  assert.equal(response.status, 200);
  assert.match(await response.text(), /<html/i);

  child.kill("SIGTERM");
  const status = await Promise.race([
    exited,
    new Promise((resolve) => setTimeout(() => resolve("still running"), STOP_DEADLINE_MS)),
  ]);
  assert.deepEqual(status, { code: 0, signal: null }, stderr);
  await waitFor(
    () => {
      try {
        process.kill(-child.pid, 0);
        return false;
      } catch (error) {
        return error.code === "ESRCH";
      }
    },
    { timeout: STOP_DEADLINE_MS, what: "no process of the program's group left" },
  );
  liveGroups.delete(child.pid);
});

test("installing again keeps the new and the previous version", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const home = await tempDir(t, "home");
  const at = layout(home);
  assert.equal((await install(home, bundle)).code, 0);

  // Pretend an older version is current, with an even older one and a crashed unpack beside it.
  const older = path.join(at.versions, "0.0.1");
  await cp(path.join(at.versions, version), older, { recursive: true });
  await mkdir(path.join(at.versions, "0.0.0"));
  await mkdir(path.join(at.versions, ".0.0.2.partial-abcdef"));
  await rm(at.current);
  await symlink("versions/0.0.1", at.current);

  const second = await install(home, bundle);
  assert.equal(second.code, 0, second.stderr);
  assert.deepEqual((await readdir(at.versions)).sort(), ["0.0.1", version].sort());
  assert.equal(await readlink(at.current), `versions/${version}`);

  // The same version again: a fresh copy replaces the old one, which may not stay.
  const marker = path.join(at.versions, version, "left-by-the-earlier-copy");
  await writeFile(marker, "");
  const third = await install(home, bundle);
  assert.equal(third.code, 0, third.stderr);
  assert.deepEqual(await readdir(at.versions), [version]);
  assert.equal(await exists(marker), false);
  assert.equal(await readlink(at.current), `versions/${version}`);
  assert.deepEqual((await readdir(at.root)).sort(), ["current", "versions"]);
  const { stdout } = await runOk(at.launcher, ["--version"], { env: userEnv(home) });
  assert.equal(stdout.trim(), `Talvio ${version}`);
});

test("--uninstall removes the launcher, entry, icons and files", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const home = await tempDir(t, "home");
  const at = layout(home);
  assert.equal((await install(home, bundle)).code, 0);
  const otherIcon = path.join(home, ".local/share/icons/hicolor/32x32/apps/other.png");
  await writeFile(otherIcon, "not ours");

  const removed = await install(home, "--uninstall");
  assert.equal(removed.code, 0, removed.stderr);
  assert.match(removed.stdout, /^Uninstalled Talvio for /m);
  for (const file of [at.launcher, at.entry, at.root, ...at.icons.map(({ file }) => file)]) {
    assert.equal(await exists(file), false, `${file} is gone`);
  }
  assert.equal(await readFile(otherIcon, "utf8"), "not ours");

  const again = await install(home, "--uninstall");
  assert.equal(again.code, 0, again.stderr);
  assert.match(again.stdout, /nothing to remove/);
});

// Bundles that are not what they claim are refused before anything is put in place.
const badBundles = [
  {
    name: "without a program",
    make: async (dir) => rm(path.join(dir, "bin"), { recursive: true }),
    error: /no bin\/talvio/,
  },
  {
    name: "whose program names a folder outside versions/",
    make: async (dir) => {
      await writeFile(path.join(dir, "bin/talvio"), "#!/bin/sh\necho 'Talvio ../../escaped'\n");
      await chmod(path.join(dir, "bin/talvio"), 0o755);
    },
    error: /did not say its version/,
  },
  {
    name: "with a link in it",
    make: async (dir) => symlink("/etc/passwd", path.join(dir, "share/passwd")),
    error: /link or special file/,
  },
];
for (const { name, make, error } of badBundles) {
  test(`refuses a bundle ${name}`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const work = await tempDir(t, "bad");
    const tree = path.join(work, "tree");
    await mkdir(tree);
    await runOk("tar", ["-xzf", bundle, "-C", tree]);
    await make(tree);
    const bad = path.join(work, "bad.tar.gz");
    await runOk("tar", ["-czf", bad, "-C", tree, "."]);

    const home = path.join(work, "home");
    await mkdir(home);
    const at = layout(home);
    const result = await install(home, bad);
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, error);
    assert.deepEqual(await readdir(at.versions).catch(() => []), [], "nothing left in versions/");
    for (const file of [at.current, at.launcher, at.entry, path.join(at.versions, "../../escaped")]) {
      assert.equal(await exists(file), false, `${file} was not made`);
    }
  });
}

test("the Debian package holds the program, entry and icons", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const deb = await makePackage(await tempDir(t, "deb"), "DEB");
  const field = async (name) => (await runOk("dpkg-deb", ["-f", deb, name])).stdout.trim();
  assert.equal(await field("Package"), "talvio");
  assert.equal(await field("Version"), version);
  const depends = (await field("Depends")).split(/,\s*/).map((item) => item.split(/[\s(]/)[0]);
  assert.ok(depends.some((name) => /^libqt6webengine(core|widgets)6$/.test(name)), `Qt WebEngine in ${depends}`);
  assert.ok(depends.includes("adb"), `adb in ${depends}`);
  // scripts/install brings the same packages for a bundle; "-abi" names are virtual ones that
  // the libraries themselves provide.
  const script = await readFile(installScript, "utf8");
  const listed = script
    .match(/^runtime_packages=\(([^)]*)\)/m)[1]
    .replace(/#.*$/gm, "")
    .split(/\s+/)
    .filter(Boolean);
  const unlisted = depends.filter((name) => !name.endsWith("-abi") && !listed.includes(name));
  assert.deepEqual(unlisted, [], "missing from scripts/install");

  const { stdout } = await runOk("dpkg-deb", ["-c", deb]);
  const files = stdout.split("\n").map((line) => line.split(/\s+/)[5]);
  for (const file of [
    "./usr/bin/talvio",
    `./usr/share/applications/${appId}.desktop`,
    ...iconSizes.map((size) => `./usr/share/icons/hicolor/${size}x${size}/apps/${appId}.png`),
  ]) {
    assert.ok(files.includes(file), `${file} in the package`);
  }

  // Its entry is valid as it stands and starts the program from PATH.
  const unpacked = await tempDir(t, "deb-tree");
  await runOk("dpkg-deb", ["-x", deb, unpacked]);
  const entryFile = path.join(unpacked, `usr/share/applications/${appId}.desktop`);
  const validated = await run("desktop-file-validate", [entryFile]);
  assert.equal(validated.code, 0, validated.stdout + validated.stderr);
  assert.deepEqual(execArguments(desktopEntry(await readFile(entryFile, "utf8")).get("Exec")), ["talvio"]);
});

// Run as root for a user (sudo keeping the user's HOME), the script would leave files the user's
// updates cannot replace, and run the bundle's program from a folder that user can write.
test("refuses to run as root unless asked to", { skip: !isRoot && "needs root" }, async (t) => {
  const home = await tempDir(t, "home");
  for (const args of [[bundle], ["--uninstall"]]) {
    const result = await run(installScript, args, { env: userEnv(home) });
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, /^install: Refusing to run as root: .* add --as-root to install for root itself\.$/m);
    assert.deepEqual(await readdir(home), [], "nothing made in the home");
  }
});

// Another user's folders, whoever runs the script.
const otherUser = 4242;
test("refuses a home or data folder that belongs to another user", { skip: !isRoot && "needs root to give folders away" }, async (t) => {
  const dir = await tempDir(t, "other");
  const theirs = path.join(dir, "theirs");
  await mkdir(theirs);
  await chown(theirs, otherUser, otherUser);
  const mine = path.join(dir, "mine");
  await mkdir(mine);

  const cases = [
    { name: "home of another user", env: userEnv(theirs), error: `HOME (${theirs}) belongs to another user` },
    {
      name: "data folder of another user",
      env: { ...userEnv(mine), XDG_DATA_HOME: theirs },
      error: `${theirs} belongs to another user`,
    },
    {
      name: "data folder to be made inside another user's",
      env: { ...userEnv(mine), XDG_DATA_HOME: path.join(theirs, "new/share") },
      error: `${theirs} belongs to another user`,
    },
  ];
  for (const { name, env, error } of cases) {
    for (const args of [[bundle], ["--uninstall"]]) {
      const result = await run(installScript, [...asRoot, ...args], { env });
      assert.notEqual(result.code, 0, name);
      assert.ok(result.stderr.includes(`install: ${error}; run this as that user.`), `${name}: ${result.stderr}`);
      assert.deepEqual(await readdir(theirs), [], `${name}: nothing made in their folder`);
      assert.deepEqual(await readdir(mine), [], `${name}: nothing made in the home`);
    }
  }
});

test("a user installs and removes it without being asked about root", { timeout: TEST_TIMEOUT_MS, skip: !isRoot && "needs root to become another user" }, async (t) => {
  const dir = await tempDir(t, "user");
  await chmod(dir, 0o755);
  const home = path.join(dir, "home");
  await mkdir(home);
  await chown(home, otherUser, otherUser);
  // Copies the user can read, wherever the tree and the bundle are.
  const theirBundle = path.join(dir, path.basename(bundle));
  await copyFile(bundle, theirBundle);
  await chmod(theirBundle, 0o644);
  const theirScript = path.join(dir, "install");
  await copyFile(installScript, theirScript);
  await chmod(theirScript, 0o755);
  const asUser = (...args) =>
    run("setpriv", [`--reuid=${otherUser}`, `--regid=${otherUser}`, "--clear-groups", ...args], { env: userEnv(home) });

  const installed = await asUser(theirScript, theirBundle);
  assert.equal(installed.code, 0, installed.stderr);
  const at = layout(home);
  for (const file of [at.root, path.join(at.versions, version), at.launcher, at.entry]) {
    assert.equal((await lstat(file)).uid, otherUser, `${file} belongs to the user`);
  }
  const said = await asUser(at.launcher, "--version");
  assert.equal(said.stdout.trim(), `Talvio ${version}`, said.stderr);
  assert.equal((await stat(at.current)).uid, otherUser);

  const removed = await asUser(theirScript, "--uninstall");
  assert.equal(removed.code, 0, removed.stderr);
  assert.equal(await exists(at.root), false);
});
