// End-to-end: the self-update of an installed Talvio against a local HTTPS update server whose
// certificate authority only this test trusts, with a throwaway minisign key made at run time.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, readdir, readlink, rm, symlink, writeFile } from "node:fs/promises";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { httpRequest, scope, talvioBin, waitFor } from "./support.mjs";

const TEST_TIMEOUT_MS = 240_000;
const run = (file, args, options = {}) => execFileSync(file, args, { stdio: ["ignore", "pipe", "pipe"], ...options });

// The build is the installed version; the offered one is newer and written as long, so the same
// program can be made to say it (below).
const RUNNING_VERSION = run(talvioBin, ["--version"]).toString().trim().replace(/^Talvio /, "");
const NEW_VERSION = "0.3.0";
const TARGET = `linux-${process.arch === "arm64" ? "aarch64" : "x86_64"}`;
const RELEASE_COMMENT = `talvio ${NEW_VERSION} ${TARGET}`;

// A certificate authority and a server certificate for 127.0.0.1, made with openssl.
function makeCertificates(dir) {
  const at = (name) => path.join(dir, name);
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Talvio test CA",
    "-keyout", at("ca.key"), "-out", at("ca.pem")]);
  run("openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", at("server.key"),
    "-out", at("server.csr")]);
  const extensions = at("san.cnf");
  execFileSync("sh", ["-c", `printf 'subjectAltName=IP:127.0.0.1\\n' > "${extensions}"`]);
  run("openssl", ["x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
    "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", at("server.pem")]);
}

// The program with the version it says changed: the version is compiled in as a text of its own.
function sayingVersion(program, version) {
  const from = Buffer.from(`\0${RUNNING_VERSION}\0`);
  const to = Buffer.from(`\0${version}\0`);
  assert.equal(to.length, from.length, "the versions are written as long");
  const patched = Buffer.from(program);
  let found = 0;
  for (let at = patched.indexOf(from); at >= 0; at = patched.indexOf(from, at + 1), found++) to.copy(patched, at);
  assert.ok(found > 0, `the program holds "${RUNNING_VERSION}"`);
  return patched;
}

// An installed version laid out as the install script leaves it, and the key releases are signed
// with (a throwaway one).
async function makeInstall(dir) {
  const root = path.join(dir, "home/.local/share/talvio");
  const installed = path.join(root, `versions/${RUNNING_VERSION}/bin/talvio`);
  await mkdir(path.dirname(installed), { recursive: true });
  run("strip", ["-o", installed, talvioBin]);
  await symlink(`versions/${RUNNING_VERSION}`, path.join(root, "current"));
  const key = { pub: path.join(dir, "key.pub"), sec: path.join(dir, "key.sec") };
  run("minisign", ["-G", "-W", "-p", key.pub, "-s", key.sec]);
  return { root, installed, key, pubkey: (await readFile(key.pub)).toString("base64") };
}

// A signed package of the new version: the installed program made to say `programVersion`, with a
// marker file, signed as minisign signs a release (`comment` null: minisign's own comment).
async function makePackage(install, dir, { programVersion = NEW_VERSION, comment = RELEASE_COMMENT, legacy = false } = {}) {
  const bundle = await mkdtemp(path.join(dir, "bundle-"));
  await mkdir(path.join(bundle, "bin"), { recursive: true });
  await mkdir(path.join(bundle, "share/talvio"), { recursive: true });
  const program = path.join(bundle, "bin/talvio");
  const original = await readFile(install.installed);
  await writeFile(program, programVersion === RUNNING_VERSION ? original : sayingVersion(original, programVersion));
  await chmod(program, 0o755);
  assert.equal(run(program, ["--version"]).toString(), `Talvio ${programVersion}\n`);
  await writeFile(path.join(bundle, "share/talvio/marker"), NEW_VERSION);
  const pkg = `${bundle}.tar.gz`;
  run("tar", ["-czf", pkg, "-C", bundle, "bin", "share"]);
  const args = ["-S", ...(legacy ? ["-l"] : []), "-s", install.key.sec, "-m", pkg, "-x", `${pkg}.minisig`];
  run("minisign", comment === null ? args : [...args, "-t", comment]);
  return { pkg: await readFile(pkg), signature: (await readFile(`${pkg}.minisig`)).toString("base64") };
}

// Serves latest.json and the package as `served` says at the time of each request: in `pieces`
// pieces `pieceDelayMs` apart, with or without its length.
async function startUpdateServer(dir, served) {
  const requests = [];
  const server = https.createServer(
    { key: await readFile(path.join(dir, "server.key")), cert: await readFile(path.join(dir, "server.pem")) },
    async (req, res) => {
      requests.push(req.url);
      if (req.url === "/latest.json") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(served.manifest(server.address().port)));
      } else if (req.url === "/talvio.tar.gz") {
        const { pkg, withLength, pieces = 4, pieceDelayMs = 150 } = served;
        res.writeHead(200, { "Content-Type": "application/gzip", ...(withLength ? { "Content-Length": pkg.length } : {}) });
        const piece = Math.ceil(pkg.length / pieces);
        for (let at = 0; at < pkg.length && !res.destroyed; at += piece) {
          res.write(pkg.subarray(at, at + piece));
          await new Promise((resolve) => setTimeout(resolve, pieceDelayMs));
        }
        res.end();
      } else {
        res.writeHead(404).end();
      }
    },
  );
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, requests, port: server.address().port };
}

// The manifest of a release of `made`, a package from makePackage.
function manifestOf(made, extra = {}) {
  return (port) => ({
    version: NEW_VERSION,
    notes: "Test release.",
    pub_date: "2026-12-14T08:00:00Z",
    platforms: { [TARGET]: { url: `https://127.0.0.1:${port}/talvio.tar.gz`, signature: made.signature, ...extra } },
  });
}

// No phone here: an adb that lists none, so no real adb server starts.
async function noPhones(dir) {
  const adb = path.join(dir, "adb");
  await writeFile(adb, "#!/bin/sh\n[ \"$1\" = devices ] && printf 'List of devices attached\\n\\n'\nexit 0\n");
  await chmod(adb, 0o755);
  return adb;
}

// An installed Talvio whose update server serves `served` (changed by a test as it goes on), and
// the page, with every text its update bar shows recorded in order.
async function setUp(t, { served: serve, settings = {} }) {
  const s = scope(t);
  const dir = await mkdtemp(path.join(tmpdir(), "talvio-e2e-update-"));
  s.defer(() => rm(dir, { recursive: true, force: true }));
  makeCertificates(dir);
  const install = await makeInstall(dir);
  const served = await serve(install, dir);
  const update = await startUpdateServer(dir, served);
  s.defer(() => new Promise((resolve) => update.server.close(resolve)));
  update.server.on("connection", (socket) => s.defer(() => socket.destroy()));
  await writeFile(path.join(dir, "update.json"), JSON.stringify({
    endpoint: `https://127.0.0.1:${update.port}/latest.json`,
    pubkey: install.pubkey,
    certificateAuthorities: "ca.pem",
    ...settings,
  }));
  const adb = await noPhones(dir);
  const app = await s.talvio({
    bin: install.installed,
    home: path.join(dir, "home"),
    args: ["--update-config", path.join(dir, "update.json")],
    env: { ADB: adb },
  });
  const { page } = await s.browser();
  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  await page.evaluate(() => {
    const record = (id) => {
      const texts = [];
      const element = document.getElementById(id);
      new MutationObserver(() => texts.push(element.textContent)).observe(element, { childList: true, characterData: true, subtree: true });
      return texts;
    };
    window.__barTexts = record("update-text");
    window.__statusTexts = record("update-status");
  });
  return { s, dir, app, page, update, served, install, root: install.root };
}

// Forgets the texts shown so far, so the next ones answer what the test does next.
function forgetTexts(page) {
  return page.evaluate(() => {
    window.__barTexts.length = 0;
    window.__statusTexts.length = 0;
  });
}

// The first text shown since forgetTexts that `accept` takes, on the bar or the status line.
function shownText(page, where, accept, what) {
  return waitFor(async () => (await page.evaluate((list) => window[list], where === "bar" ? "__barTexts" : "__statusTexts")).find(accept), {
    timeout: 120_000,
    what,
  });
}

// Nothing of the offered version is left and the installed one is still current.
async function expectUntouched(root) {
  assert.equal(await readlink(path.join(root, "current")), `versions/${RUNNING_VERSION}`);
  assert.deepEqual(await versionFolders(root), [RUNNING_VERSION]);
  assert.deepEqual((await readdir(root)).sort(), ["current", "versions"], "no download or partial folder left");
}

async function versionFolders(root) {
  return (await readdir(path.join(root, "versions"))).sort();
}

test("a newer version is found at start, downloaded with progress, installed and started", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { app, page, root, update } = await setUp(t, {
    served: async (install, dir) => {
      const made = await makePackage(install, dir);
      return { pkg: made.pkg, withLength: true, manifest: manifestOf(made, { size: made.pkg.length }) };
    },
  });

  // First start with automatic checks on: the check runs by itself.
  await page.waitForSelector("#update-bar:not([hidden])");
  assert.equal(await page.textContent("#update-text"), `Talvio ${NEW_VERSION} is available.`);
  const lastCheck = Number(await page.evaluate(() => localStorage.getItem("update-last-check")));
  assert.ok(Math.abs(Date.now() - lastCheck) < 120_000, `update-last-check ${lastCheck}`);

  await page.click("#update-now");
  assert.equal(await page.isVisible("#update-later"), false, "Later is hidden while installing");
  // The program starts again from the new version: a second address on the same output.
  const second = await waitFor(() => app.stdout().split("\n")[1], { timeout: 120_000, what: "the restarted program's address" });
  assert.match(second, /^http:\/\/127\.0\.0\.1:\d+\/#secret=[0-9a-f]{64}$/);

  const texts = await page.evaluate(() => window.__barTexts);
  const downloading = texts.filter((text) => text.startsWith("Downloading"));
  const percents = downloading.map((text) => Number(/… (\d+)%$/.exec(text)?.[1]));
  assert.ok(percents.length >= 2, `progress texts: ${JSON.stringify(texts)}`);
  assert.ok(percents.every((p, i) => Number.isInteger(p) && (i === 0 || p >= percents[i - 1])), JSON.stringify(texts));
  assert.equal(percents.at(-1), 100);
  assert.equal(texts.at(-1), "Installing…");
  assert.ok(update.requests.includes("/talvio.tar.gz"));

  assert.equal(await readlink(path.join(root, "current")), `versions/${NEW_VERSION}`);
  assert.equal(await readFile(path.join(root, "current/share/talvio/marker"), "utf8"), NEW_VERSION);
  assert.deepEqual(await versionFolders(root), [RUNNING_VERSION, NEW_VERSION].sort());
  assert.deepEqual((await readdir(root)).sort(), ["current", "versions"], "no download or partial folder left");
  assert.equal(await readlink(`/proc/${app.pid}/exe`), path.join(root, `versions/${NEW_VERSION}/bin/talvio`));
  const port = Number(/:(\d+)\//.exec(second)[1]);
  assert.equal((await httpRequest({ port, path: "/" })).status, 200);
});

test("a package of unknown size shows no percentage, and a tampered one is refused with nothing installed", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { app, page, root } = await setUp(t, {
    served: async (install, dir) => {
      const made = await makePackage(install, dir);
      const pkg = Buffer.from(made.pkg);
      pkg[Math.floor(pkg.length / 2)] ^= 0x40;
      return { pkg, withLength: false, manifest: manifestOf(made) };
    },
  });
  await page.waitForSelector("#update-bar:not([hidden])");
  await page.click("#update-now");
  const failed = await waitFor(async () => {
    const text = await page.textContent("#update-text");
    return text.startsWith("The update failed: ") && text;
  }, { timeout: 120_000, what: "the failure text" });
  assert.equal(failed, "The update failed: The update's signature does not match the downloaded package.");

  const texts = await page.evaluate(() => window.__barTexts);
  const downloading = texts.filter((text) => text.startsWith("Downloading"));
  assert.ok(downloading.length >= 2, JSON.stringify(texts));
  assert.ok(downloading.every((text) => text === `Downloading Talvio ${NEW_VERSION}…`), JSON.stringify(texts));
  assert.equal(await page.isVisible("#update-later"), true);
  assert.equal(await page.isEnabled("#update-now"), true);

  await expectUntouched(root);
  assert.equal(app.stdout().split("\n").filter(Boolean).length, 1, "no restart");
});

test("a build without an update endpoint says updates are not set up", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const dir = await mkdtemp(path.join(tmpdir(), "talvio-e2e-update-"));
  s.defer(() => rm(dir, { recursive: true, force: true }));
  const adb = await noPhones(dir);
  const app = await s.talvio({ env: { ADB: adb } });
  const { page } = await s.browser();
  await page.goto(app.url);
  await page.click('.nav-btn[data-page="settings"]');
  await page.click("#update-check");
  await page.waitForFunction(() => document.getElementById("update-status").textContent === "Updates are not set up in this build.");
  assert.equal(await page.isEnabled("#update-check"), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("update-last-check")), null);
});

// The manifest is not signed: what binds an offer to a package is the signature's trusted comment,
// which must name this product, the offered version and this computer's target.
test("an offer whose signature is not for that release is refused at the check", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { page, install, dir, served, update } = await setUp(t, {
    served: async (install, dir) => {
      const made = await makePackage(install, dir);
      return { pkg: made.pkg, withLength: true, manifest: manifestOf(made) };
    },
  });
  // The automatic check at start finds the release as it should be.
  await page.waitForSelector("#update-bar:not([hidden])");
  await page.click('.nav-btn[data-page="settings"]');
  await page.waitForFunction(() => document.getElementById("update-check").disabled === false);

  const offers = [
    {
      name: "an older release offered as the new version",
      made: { programVersion: RUNNING_VERSION, comment: `talvio ${RUNNING_VERSION} ${TARGET}` },
      error: `The update's signature is for "talvio ${RUNNING_VERSION} ${TARGET}", not "${RELEASE_COMMENT}".`,
    },
    {
      name: "a release for another computer",
      made: { comment: `talvio ${NEW_VERSION} windows-x86_64` },
      error: `The update's signature is for "talvio ${NEW_VERSION} windows-x86_64", not "${RELEASE_COMMENT}".`,
    },
    {
      name: "minisign's own trusted comment",
      made: { comment: null },
      error: new RegExp(`^The update's signature is for "timestamp:\\d+\\tfile:[^"]+", not "${RELEASE_COMMENT}"\\.$`),
    },
    {
      name: "the legacy signature form",
      made: { legacy: true },
      error: "The update's signature is in minisign's legacy form, which is not accepted; sign the package again without -l.",
    },
  ];
  for (const { name, made: options, error } of offers) {
    const made = await makePackage(install, dir, options);
    Object.assign(served, { pkg: made.pkg, manifest: manifestOf(made) });
    await forgetTexts(page);
    await page.click("#update-check");
    const status = await shownText(page, "status", (text) => text.startsWith("Could not check"), `${name}: the check's failure`);
    const said = status.replace(/^Could not check for updates: /, "");
    if (typeof error === "string") assert.equal(said, error, name);
    else assert.match(said, error, name);
    assert.equal(await page.isEnabled("#update-check"), true);
  }
  assert.ok(!update.requests.includes("/talvio.tar.gz"), "no package was downloaded");
});

test("a download that is not the offered package, or takes too long, is refused and nothing is installed", { timeout: 600_000 }, async (t) => {
  const deadlineSeconds = 30;
  const { app, page, install, dir, served, root } = await setUp(t, {
    settings: { downloadDeadlineSeconds: deadlineSeconds },
    served: async () => ({ manifest: () => ({ version: RUNNING_VERSION, url: "https://127.0.0.1/x", signature: "x" }) }),
  });
  // Nothing newer at start; the automatic check is over before the test's own begin.
  await page.click('.nav-btn[data-page="settings"]');
  await page.waitForFunction(() => document.getElementById("update-status").textContent === "You have the latest version.");
  const good = await makePackage(install, dir);
  const cases = [
    {
      name: "a signed release whose program is the running version",
      made: await makePackage(install, dir, { programVersion: RUNNING_VERSION }),
      error: `The update's program says "Talvio ${RUNNING_VERSION}", not "Talvio ${NEW_VERSION}".`,
    },
    {
      name: "more than the manifest's size, length not announced",
      made: good,
      size: good.pkg.length - 1,
      withLength: false,
      error: `The update package is larger than the manifest says (${good.pkg.length - 1} bytes).`,
    },
    {
      name: "less than the manifest's size",
      made: good,
      size: good.pkg.length + 1,
      error: `The update package is smaller than the manifest says (${good.pkg.length + 1} bytes).`,
    },
    {
      // Each piece comes well within the stall timer, but all of them take three times the deadline.
      name: "dribbled past the deadline",
      made: good,
      pieces: deadlineSeconds * 3,
      pieceDelayMs: 1000,
      error: `The download did not finish within ${deadlineSeconds} s.`,
    },
  ];
  for (const { name, made, size, withLength = true, pieces, pieceDelayMs, error } of cases) {
    Object.assign(served, { pkg: made.pkg, withLength, pieces, pieceDelayMs, manifest: manifestOf(made, size ? { size } : {}) });
    await page.click('.nav-btn[data-page="settings"]');
    await forgetTexts(page);
    await page.click("#update-check");
    await shownText(page, "status", (text) => text === `Version ${NEW_VERSION} is ready to install.`, `${name}: the offer`);
    await page.click('.nav-btn[data-page="devices"]');
    await page.click("#update-now");
    const failed = await shownText(page, "bar", (text) => text.startsWith("The update failed: "), `${name}: the failure`);
    assert.equal(failed, `The update failed: ${error}`, name);
    await expectUntouched(root);
  }
  assert.equal(app.stdout().split("\n").filter(Boolean).length, 1, "no restart");
});
