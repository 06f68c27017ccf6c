// End-to-end: mirroring the simulated phone through the real `talvio --serve` in Debian's
// Chromium: the picture on a <video> fed by a generated track, the status bar, input and toolbar messages reaching the phone,
// the screenshot flow, and the way back to the Devices page.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { clickCorners, leftovers, pngPicture, recordTracks, videoPicture } from "./mirror_checks.mjs";
import { simulator, startApp } from "./simulator.mjs";
import { readShellLog, scope, START_DEADLINE_MS, STOP_DEADLINE_MS, talvioBin, waitFor } from "./support.mjs";

const TEST_TIMEOUT_MS = 240_000;
const run = promisify(execFile);

const PHONE = { serial: "SIMLIVE01", model: "Live Sim Phone", screen: { width: 720, height: 1600 }, android: "14" };

async function openMirror(t, settings = null) {
  const s = scope(t);
  const sim = await simulator(s, PHONE, "talvio-e2e-live-");
  const app = await startApp(s, sim);
  const { page } = await s.browser();
  await page.addInitScript(recordTracks);
  await page.setViewportSize({ width: 1040, height: 760 });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  s.defer(() => assert.deepEqual(pageErrors, [], "errors thrown in the page"));
  await page.goto(app.url);
  if (settings) {
    await page.evaluate((text) => localStorage.setItem("settings", text), JSON.stringify(settings));
    await page.reload();
  }
  await page.waitForSelector('.device-card [data-act="mirror"]:not([disabled])');
  await page.click('.device-card [data-act="mirror"]');
  await page.waitForSelector("#mirror", { state: "visible" });
  await page.waitForSelector("#loading", { state: "hidden" });
  return { sim, app, page };
}

// Waits until the phone has received `count` more messages than `from`, and returns them.
async function receivedAfter(sim, from, count, what) {
  return waitFor(
    async () => {
      const all = await sim.received();
      return all.length >= from + count && all.slice(from);
    },
    { what },
  );
}

test("a mirrored phone shows its screen, takes input and toolbar presses, and is left cleanly", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  // Without sound: this computer may have no output, and its notice would cover the others.
  const { sim, app, page } = await openMirror(t, { audio: false });

  // The status bar: name from the phone, its video size, a frame rate, USB.
  await page.waitForFunction(() => /^\d+ fps$/.test(document.getElementById("st-fps").textContent));
  const status = await page.evaluate(() => ({
    name: document.getElementById("st-name").textContent,
    resolution: document.getElementById("st-res").textContent,
    connection: document.getElementById("st-conn").dataset.icon,
    viewOnly: !document.getElementById("st-view").hidden,
    surface: document.getElementById("screen").firstElementChild?.tagName,
    bitmap: [document.querySelector("#screen > video").videoWidth, document.querySelector("#screen > video").videoHeight],
    tracks: window.__tracks.map((track) => track.readyState),
  }));
  assert.equal(await page.isVisible('#toolbar [data-act="mute"]'), false, "no mute button without sound");
  assert.deepEqual(status, {
    name: "Live Sim Phone",
    resolution: "720×1600",
    connection: "usb",
    viewOnly: false,
    surface: "VIDEO",
    bitmap: [720, 1600],
    tracks: ["live"],
  });
  // The picture fills the stage's height at the video's aspect ratio.
  const box = await page.locator("#screen").boundingBox();
  assert.equal(Math.round(box.height), 694);
  assert.equal(Math.round(box.width), Math.floor(720 * (694 / 1600)));
  // Something was drawn: the picture is not all black.
  assert.ok((await page.evaluate(videoPicture)).bright > 0, "the video shows the phone's picture");

  // The first size message may come before start_session answers: no order between these two.
  const ops = (await readShellLog(app.shellLog)).map((line) => line.op).sort();
  assert.deepEqual(ops, ["window:set_size", "window:set_title"]);
  assert.ok((await readShellLog(app.shellLog)).some((line) => line.args.title === "Live Sim Phone"));

  // Input and toolbar presses, each case checked against what the phone received.
  const touch = (action, x, y) => ({
    type: "touch",
    action,
    pointerId: -1,
    x,
    y,
    width: 720,
    height: 1600,
    pressure: action === 1 ? 0 : 1,
    actionButton: action === 2 ? 0 : 1,
    buttons: action === 1 ? 0 : 1,
  });
  const key = (action, keycode, metaState = 0) => ({ type: "key", action, keycode, repeat: 0, metaState });
  const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
  const toolbar = (act) => page.click(`#toolbar [data-act="${act}"]`);
  const cases = [
    { name: "click", act: () => page.mouse.click(...at(0.5, 0.25)), want: [touch(0, 360, 400), touch(1, 360, 400)] },
    { name: "typing", act: () => page.keyboard.type("ok"), want: [{ type: "text", text: "o" }, { type: "text", text: "k" }] },
    { name: "Enter", act: () => page.keyboard.press("Enter"), want: [key(0, 66), key(1, 66)] },
    {
      name: "wheel",
      act: async () => {
        await page.mouse.move(...at(0.5, 0.5));
        await page.mouse.wheel(0, 100);
      },
      want: [{ type: "scroll", x: 360, y: 800, width: 720, height: 1600, hscroll: 0, vscroll: -1, buttons: 0 }],
    },
    {
      name: "right click",
      act: () => page.mouse.click(...at(0.5, 0.5), { button: "right" }),
      want: [{ type: "backOrScreenOn", action: 0 }, { type: "backOrScreenOn", action: 1 }],
    },
    { name: "back button", act: () => toolbar("back"), want: [{ type: "backOrScreenOn", action: 0 }, { type: "backOrScreenOn", action: 1 }] },
    { name: "home button", act: () => toolbar("home"), want: [key(0, 3), key(1, 3)] },
    { name: "recents button", act: () => toolbar("recents"), want: [key(0, 187), key(1, 187)] },
    { name: "volume up", act: () => toolbar("volup"), want: [key(0, 24), key(1, 24)] },
    { name: "volume down", act: () => toolbar("voldown"), want: [key(0, 25), key(1, 25)] },
    { name: "power", act: () => toolbar("power"), want: [key(0, 26), key(1, 26)] },
    { name: "notifications open", act: () => toolbar("notifications"), want: [{ type: "expandNotifications" }] },
    { name: "notifications close", act: () => toolbar("notifications"), want: [{ type: "collapsePanels" }] },
    { name: "screen off", act: () => toolbar("screenoff"), want: [{ type: "setDisplayPower", on: false }] },
    { name: "screen on", act: () => toolbar("screenoff"), want: [{ type: "setDisplayPower", on: true }] },
    // After a toolbar click the keyboard still reaches the phone.
    { name: "typing after the toolbar", act: () => page.keyboard.type("z"), want: [{ type: "text", text: "z" }] },
  ];
  for (const { name, act, want } of cases) {
    const from = (await sim.received()).length;
    await act();
    const got = await receivedAfter(sim, from, want.length, name);
    assert.deepEqual(got, want, name);
  }
  const marks = await page.$$eval("#toolbar .tb-btn.on", (buttons) => buttons.map((b) => b.dataset.act));
  assert.deepEqual(marks, [], "the toggles flipped back");
  await clickCorners(page, sim.received, 720, 1600);

  // Screenshot: saved under Pictures/Talvio at the video's own size, copied, and told; the
  // picture in it is the phone's, not a blank image.
  const [width, height] = await page.evaluate(() => [
    document.querySelector("#screen > video").videoWidth,
    document.querySelector("#screen > video").videoHeight,
  ]);
  await toolbar("screenshot");
  await page.waitForSelector("#toast", { state: "visible" });
  assert.equal(await page.textContent("#toast"), "Screenshot saved and copied Show");
  const folder = path.join(app.home, "Pictures", "Talvio");
  const [file] = await readdir(folder);
  assert.match(file, /^Screenshot-.+\.png$/);
  const png = await readFile(path.join(folder, file));
  const shot = await pngPicture(page, png);
  assert.deepEqual(shot.size, [width, height]);
  assert.ok(shot.bright > 0, "the screenshot holds the picture, not a blank image");
  await page.click("#toast .toast-link");
  const revealed = await waitFor(
    async () => (await readShellLog(app.shellLog)).find((line) => line.op === "opener:reveal"),
    { what: "the reveal of the screenshot" },
  );
  assert.deepEqual(revealed.args, { path: path.join(folder, file) });
  assert.ok((await readShellLog(app.shellLog)).some((line) => line.op === "clipboard:write_image" && line.args.bytes === png.length));

  // Rotation last: the phone turns its picture, which changes the canvas.
  const from = (await sim.received()).length;
  await toolbar("rotate");
  assert.deepEqual(await receivedAfter(sim, from, 1, "rotate"), [{ type: "rotateDevice" }]);
  await page.waitForFunction(() => document.getElementById("st-res").textContent === "1600×720");
  // A landscape picture after a portrait one refits the window, once.
  const sizes = await waitFor(
    async () => {
      const lines = (await readShellLog(app.shellLog)).filter((line) => line.op === "window:set_size");
      return lines.length >= 2 && lines.map((line) => line.args);
    },
    { what: "the window refitted to landscape" },
  );
  assert.equal(sizes.length, 2);
  assert.ok(sizes[0].height > sizes[0].width && sizes[1].width > sizes[1].height, JSON.stringify(sizes));
  await page.waitForFunction(() => document.querySelector("#screen > video").videoWidth === 1600);
  await clickCorners(page, sim.received, 1600, 720);

  // Disconnect: back to the Devices page, the window as it was, no banner.
  const before = (await readShellLog(app.shellLog)).length;
  await toolbar("disconnect");
  await page.waitForSelector("#shell", { state: "visible" });
  assert.equal(await page.isVisible("#mirror"), false);
  assert.equal(await page.isVisible('section[data-page="devices"]'), true);
  const after = (await readShellLog(app.shellLog)).slice(before).map(({ op, args }) => [op, args]);
  assert.deepEqual(after, [
    ["window:set_title", { title: "Talvio" }],
    ["window:set_size", { width: 1040, height: 760 }],
  ]);
  await page.waitForSelector(".device-card");
  assert.equal(await page.isVisible("#banner"), false, "no banner after Disconnect");
  assert.deepEqual(await leftovers(page), { tracks: ["ended"], surfaces: 0 });

  // Mirroring again works, on a track of its own, and leaving ends that one too.
  await page.click('.device-card [data-act="mirror"]');
  await page.waitForSelector("#loading", { state: "hidden" });
  assert.ok((await page.evaluate(videoPicture)).bright > 0, "the picture is back");
  assert.deepEqual(await page.evaluate(() => window.__tracks.map((track) => track.readyState)), ["ended", "live"]);
  await toolbar("disconnect");
  await page.waitForSelector("#shell", { state: "visible" });
  assert.deepEqual(await leftovers(page), { tracks: ["ended", "ended"], surfaces: 0 });
});
