// End-to-end: the self-update of an installed Talvio against a local HTTPS update server whose
// certificate authority only this test trusts, with a throwaway minisign key made at run time.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFile, chmod, mkdir, mkdtemp, readFile, readdir, readlink, rm, symlink, writeFile } from "node:fs/promises";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { httpRequest, scope, talvioBin, waitFor } from "./support.mjs";

const TEST_TIMEOUT_MS = 240_000;
const NEW_VERSION = "0.3.0";

const run = (file, args, options = {}) => execFileSync(file, args, { stdio: ["ignore", "pipe", "pipe"], ...options });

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

// An installed 0.2.1 laid out as the install script leaves it, and a signed package "0.3.0"
// (the same program with a marker file, since the version is compiled in).
async function makeInstallAndPackage(dir) {
  const root = path.join(dir, "home/.local/share/talvio");
  const installed = path.join(root, "versions/0.2.1/bin/talvio");
  await mkdir(path.dirname(installed), { recursive: true });
  run("strip", ["-o", installed, talvioBin]);
  await symlink("versions/0.2.1", path.join(root, "current"));

  const bundle = path.join(dir, "bundle");
  await mkdir(path.join(bundle, "bin"), { recursive: true });
  await mkdir(path.join(bundle, "share/talvio"), { recursive: true });
  await copyFile(installed, path.join(bundle, "bin/talvio"));
  await chmod(path.join(bundle, "bin/talvio"), 0o755);
  await writeFile(path.join(bundle, "share/talvio/marker"), NEW_VERSION);
  const pkg = path.join(dir, `talvio-${NEW_VERSION}.tar.gz`);
  run("tar", ["-czf", pkg, "-C", bundle, "bin", "share"]);

  run("minisign", ["-G", "-W", "-p", path.join(dir, "key.pub"), "-s", path.join(dir, "key.sec")]);
  run("minisign", ["-S", "-s", path.join(dir, "key.sec"), "-m", pkg, "-x", `${pkg}.minisig`, "-t", `talvio ${NEW_VERSION}`]);
  return {
    root,
    installed,
    pkg: await readFile(pkg),
    signature: (await readFile(`${pkg}.minisig`)).toString("base64"),
    pubkey: (await readFile(path.join(dir, "key.pub"))).toString("base64"),
  };
}

// Serves latest.json and the package in several pieces, with or without its length.
async function startUpdateServer(dir, { manifest, pkg, withLength }) {
  const requests = [];
  const server = https.createServer(
    { key: await readFile(path.join(dir, "server.key")), cert: await readFile(path.join(dir, "server.pem")) },
    async (req, res) => {
      requests.push(req.url);
      if (req.url === "/latest.json") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(manifest(server.address().port)));
      } else if (req.url === "/talvio.tar.gz") {
        res.writeHead(200, { "Content-Type": "application/gzip", ...(withLength ? { "Content-Length": pkg.length } : {}) });
        const piece = Math.ceil(pkg.length / 4);
        for (let at = 0; at < pkg.length; at += piece) {
          res.write(pkg.subarray(at, at + piece));
          await new Promise((resolve) => setTimeout(resolve, 150));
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

// No phone here: an adb that lists none, so no real adb server starts.
async function noPhones(dir) {
  const adb = path.join(dir, "adb");
  await writeFile(adb, "#!/bin/sh\n[ \"$1\" = devices ] && printf 'List of devices attached\\n\\n'\nexit 0\n");
  await chmod(adb, 0o755);
  return adb;
}

async function setUp(t, { tamper = false, withLength = true } = {}) {
  const s = scope(t);
  const dir = await mkdtemp(path.join(tmpdir(), "talvio-e2e-update-"));
  s.defer(() => rm(dir, { recursive: true, force: true }));
  makeCertificates(dir);
  const made = await makeInstallAndPackage(dir);
  const pkg = Buffer.from(made.pkg);
  if (tamper) pkg[Math.floor(pkg.length / 2)] ^= 0x40;
  const update = await startUpdateServer(dir, {
    pkg,
    withLength,
    manifest: (port) => ({
      version: NEW_VERSION,
      notes: "Test release.",
      pub_date: "2026-12-14T08:00:00Z",
      platforms: { "linux-x86_64": { url: `https://127.0.0.1:${port}/talvio.tar.gz`, signature: made.signature } },
    }),
  });
  s.defer(() => new Promise((resolve) => update.server.close(resolve)));
  update.server.on("connection", (socket) => s.defer(() => socket.destroy()));
  await writeFile(path.join(dir, "update.json"), JSON.stringify({
    endpoint: `https://127.0.0.1:${update.port}/latest.json`,
    pubkey: made.pubkey,
    certificateAuthorities: "ca.pem",
  }));
  const adb = await noPhones(dir);
  const app = await s.talvio({
    bin: made.installed,
    home: path.join(dir, "home"),
    args: ["--update-config", path.join(dir, "update.json")],
    env: { ADB: adb },
  });
  const { page } = await s.browser();
  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  // Every text the update bar shows, in order.
  await page.evaluate(() => {
    const texts = (window.__barTexts = []);
    const element = document.getElementById("update-text");
    new MutationObserver(() => texts.push(element.textContent)).observe(element, { childList: true, characterData: true, subtree: true });
  });
  return { s, dir, app, page, update, root: made.root };
}

async function versionFolders(root) {
  return (await readdir(path.join(root, "versions"))).sort();
}

test("a newer version is found at start, downloaded with progress, installed and started", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { app, page, root, update } = await setUp(t);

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
  assert.deepEqual(await versionFolders(root), ["0.2.1", NEW_VERSION]);
  assert.deepEqual((await readdir(root)).sort(), ["current", "versions"], "no download or partial folder left");
  assert.equal(await readlink(`/proc/${app.pid}/exe`), path.join(root, `versions/${NEW_VERSION}/bin/talvio`));
  const port = Number(/:(\d+)\//.exec(second)[1]);
  assert.equal((await httpRequest({ port, path: "/" })).status, 200);
});

test("a package of unknown size shows no percentage, and a tampered one is refused with nothing installed", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { app, page, root } = await setUp(t, { tamper: true, withLength: false });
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

  assert.equal(await readlink(path.join(root, "current")), "versions/0.2.1");
  assert.deepEqual(await versionFolders(root), ["0.2.1"]);
  assert.deepEqual((await readdir(root)).sort(), ["current", "versions"], "the download is gone");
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
