// End-to-end: mirroring the simulated phone in the real Qt window under Xvfb. The device list
// shows the phone, Mirror starts the session, Qt WebEngine's WebCodecs decodes the picture and
// shows it on a <video> through a generated track, clicks at the picture's corners reach the
// phone (also turned), the screenshot holds the picture, a dropped file lands on the phone, the X
// window takes the device's name, and Disconnect returns to Devices with no track left live;
// mirroring again works. Driven through Qt WebEngine's remote debugging port.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { clickCorners, leftovers, pngPicture, recordTracks, videoPicture } from "./mirror_checks.mjs";
import { freePort, scope, START_DEADLINE_MS, STOP_DEADLINE_MS, talvioBin, waitFor } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, "../../ui/package.json"))("playwright-core");
const simAdb = process.env.TALVIO_SIM_ADB || path.resolve(talvioBin, "..", "phone-sim", "adb");
const run = promisify(execFile);
const TEST_TIMEOUT_MS = 300_000;

const PHONE = { serial: "SIMWIN01", model: "Window Sim Phone", screen: { width: 720, height: 1600 }, android: "14" };

// Starts a child in its own process group, stopped (group and all) at the end of the test.
// Returns the child and a promise of its exit status.
function startChild(s, command, args, options, { signal = "SIGTERM", check = null } = {}) {
  const child = spawn(command, args, { ...options, detached: true });
  const exited = new Promise((resolve) => child.once("exit", (code, sig) => resolve({ code, signal: sig })));
  const killGroup = () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  };
  process.once("exit", killGroup);
  s.defer(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    const timer = setTimeout(killGroup, STOP_DEADLINE_MS);
    const status = await exited;
    clearTimeout(timer);
    killGroup();
    process.off("exit", killGroup);
    check?.(status);
  });
  return { child, exited };
}

// Xvfb picks a free display itself and tells it on the file descriptor we give it.
async function startXvfb(s) {
  const { child } = startChild(s, "Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x900x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  child.stdio[3].setEncoding("utf8").on("data", (chunk) => (text += chunk));
  return waitFor(() => /^\d+\n/.test(text) && `:${text.trim()}`, { timeout: START_DEADLINE_MS, what: "Xvfb's display" });
}

function windowTitles(display) {
  return execFileSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: display } }).toString();
}

test("the Qt window mirrors the simulated phone, passes a click on, and returns to Devices", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const root = await mkdtemp(path.join(tmpdir(), "talvio-e2e-window-mirror-"));
  s.defer(() => rm(root, { recursive: true, force: true }));
  const sim = path.join(root, "sim");
  const resources = path.join(root, "resources");
  const home = path.join(root, "home");
  await mkdir(sim);
  await mkdir(resources);
  await mkdir(path.join(home, "runtime"), { recursive: true, mode: 0o700 });
  await writeFile(path.join(sim, "scenario.json"), JSON.stringify({ phones: [PHONE] }));
  await writeFile(path.join(resources, "scrcpy-server"), "a stand-in server file for the phone simulator\n");
  const simEnv = { ADB: simAdb, TALVIO_SIM_DIR: sim };
  s.defer(() => run(simAdb, ["kill-server"], { env: { ...process.env, ...simEnv }, timeout: STOP_DEADLINE_MS }).catch(() => {}));
  const controlLog = path.join(sim, `phone-${PHONE.serial}`, "control.jsonl");
  const received = async () =>
    (await readFile(controlLog, "utf8").catch(() => ""))
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line));

  const display = await startXvfb(s);
  const debugPort = await freePort();
  let stderr = "";
  let exitStatus = null;
  const app = startChild(
    s,
    talvioBin,
    ["--resource-dir", resources],
    {
      env: {
        ...process.env,
        ...simEnv,
        HOME: home,
        DISPLAY: display,
        XDG_RUNTIME_DIR: path.join(home, "runtime"),
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
        QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
      },
      stdio: ["ignore", "ignore", "pipe"],
    },
    { check: (status) => assert.deepEqual(status, { code: 0, signal: null }, `talvio's exit; stderr:\n${stderr}`) },
  );
  app.child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  app.exited.then((status) => (exitStatus = status));

  const browser = await waitFor(
    async () => {
      if (exitStatus) throw new Error(`talvio exited early: ${JSON.stringify(exitStatus)}\n${stderr}`);
      return await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true });
    },
    { timeout: START_DEADLINE_MS, what: "the web view's debugging port" },
  );
  s.defer(() => browser.close().catch(() => {}));
  const page = await waitFor(() => browser.contexts()[0]?.pages()[0], { what: "the window's page" });
  page.setDefaultTimeout(START_DEADLINE_MS);
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.bridge === "connected"), {
    timeout: START_DEADLINE_MS,
    what: "the bridge to connect",
  });
  // Without sound: Xvfb's computer may have no output, and its notice would cover the others.
  await page.addInitScript(recordTracks);
  await page.evaluate(() => {
    localStorage.setItem("settings", JSON.stringify({ audio: false }));
    location.reload();
  });
  await waitFor(
    () => page.evaluate(() => document.readyState === "complete" && document.documentElement.dataset.bridge === "connected"),
    { timeout: START_DEADLINE_MS, what: "the reloaded page" },
  );

  // The device list shows the simulated phone.
  const card = page.locator(".device-card", { hasText: PHONE.model });
  await card.locator('[data-act="mirror"]:not([disabled])').waitFor();
  assert.ok(windowTitles(display).includes('"Talvio"'), "the window is titled Talvio at first");
  await card.locator('[data-act="mirror"]').click();
  await page.waitForSelector("#mirror", { state: "visible" });
  await page.waitForSelector("#loading", { state: "hidden" });

  // The picture: decoded by Qt WebEngine, at the phone's size, not all black, on a <video>.
  const pixels = () => page.evaluate(videoPicture);
  const first = await pixels();
  assert.deepEqual(first.size, [720, 1600]);
  assert.ok(first.bright > 0, "the video shows the phone's picture");
  assert.deepEqual(await leftovers(page), { tracks: ["live"], surfaces: 1 });
  // The phone's clock moves on every second: the picture changes by itself.
  await waitFor(async () => (await pixels()).sum !== first.sum, { what: "a new frame with the clock moved on" });
  await page.waitForFunction(() => /^\d+ fps$/.test(document.getElementById("st-fps").textContent));
  assert.equal(await page.textContent("#st-res"), "720×1600");

  // The X window takes the device's name.
  await waitFor(() => windowTitles(display).includes(`"${PHONE.model}"`), { what: "the window titled with the device name" });

  // A click on the picture reaches the phone as a touch down and up at the mapped point.
  const box = await page.locator("#screen").boundingBox();
  const before = (await received()).length;
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 4);
  const touches = await waitFor(
    async () => {
      const lines = (await received()).slice(before).filter((line) => line.type === "touch");
      return lines.length >= 2 && lines;
    },
    { what: "the click's touch lines on the phone" },
  );
  assert.deepEqual(
    touches.map(({ action, x, y, width, height }) => ({ action, x, y, width, height })),
    [
      { action: 0, x: 360, y: 400, width: 720, height: 1600 },
      { action: 1, x: 360, y: 400, width: 720, height: 1600 },
    ],
  );

  await clickCorners(page, received, 720, 1600);

  // The screenshot: the video at its own size, and the picture in it.
  await page.click('#toolbar [data-act="screenshot"]');
  const shots = path.join(home, "Pictures", "Talvio");
  const [file] = await waitFor(async () => (await readdir(shots).catch(() => [])).filter((f) => f.endsWith(".png")).length && readdir(shots), {
    what: "the screenshot file",
  });
  const shot = await pngPicture(page, await readFile(path.join(shots, file)));
  assert.deepEqual(shot.size, [720, 1600]);
  assert.ok(shot.bright > 0, "the screenshot holds the picture, not a blank image");

  // A file dropped on the picture goes through the window's bridge onto the phone; a drop beside
  // the targets is kept from the web view, which would open the file in place of the page.
  const dropped = await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["sent from the window\n"], "from the window.txt"));
    const drop = (target) => !target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
    return { picture: drop(document.getElementById("screen")), toolbar: drop(document.getElementById("toolbar")) };
  });
  assert.deepEqual(dropped, { picture: true, toolbar: true });
  const copied = path.join(sim, `phone-${PHONE.serial}`, "sdcard", "Download", "from the window.txt");
  await waitFor(async () => (await readFile(copied, "utf8").catch(() => "")) === "sent from the window\n", {
    what: "the dropped file on the phone",
  });
  await page.waitForFunction(
    () => document.querySelector("#transfers .transfer-text")?.textContent === "Saved from the window.txt to Download on the phone.",
    null,
    { polling: 50 },
  );

  // Turned: the picture and the corners follow.
  await page.click('#toolbar [data-act="rotate"]');
  await page.waitForFunction(() => document.querySelector("#screen > video")?.videoWidth === 1600);
  await page.waitForFunction(() => {
    const box = document.getElementById("screen").getBoundingClientRect();
    return box.width > box.height;
  });
  await clickCorners(page, received, 1600, 720);

  // Disconnect: back to Devices, the window titled Talvio again.
  await page.click('#toolbar [data-act="disconnect"]');
  await page.waitForSelector("#shell", { state: "visible" });
  assert.equal(await page.isVisible("#mirror"), false);
  assert.equal(await page.isVisible('section[data-page="devices"]'), true);
  await page.waitForSelector(".device-card");
  await waitFor(() => windowTitles(display).includes('"Talvio"') && !windowTitles(display).includes(`"${PHONE.model}"`), {
    what: "the window titled Talvio again",
  });
  await waitFor(
    () => page.evaluate(() => innerWidth === 1040 && innerHeight === 760),
    { what: "the window back at its home size" },
  );
  assert.equal(await page.isVisible("#banner"), false, "no banner after Disconnect");
  assert.deepEqual(await leftovers(page), { tracks: ["ended"], surfaces: 0 });

  // Mirroring again: a new track, the picture back; leaving ends that one too.
  await card.locator('[data-act="mirror"]:not([disabled])').click();
  await page.waitForSelector("#loading", { state: "hidden" });
  await waitFor(async () => (await pixels()).bright > 0, { what: "the picture of the second session" });
  await page.click('#toolbar [data-act="disconnect"]');
  await page.waitForSelector("#shell", { state: "visible" });
  assert.deepEqual(await leftovers(page), { tracks: ["ended", "ended"], surfaces: 0 });
  assert.deepEqual(pageErrors, [], "errors thrown in the page");

  // SIGTERM ends the window with status 0 (checked by the cleanup, which sends it).
  await browser.close();
  app.child.kill("SIGTERM");
  const status = await waitFor(() => exitStatus, { timeout: STOP_DEADLINE_MS, what: "talvio to exit after SIGTERM" });
  assert.deepEqual(status, { code: 0, signal: null }, stderr);
});
