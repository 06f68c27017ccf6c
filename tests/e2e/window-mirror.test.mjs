// End-to-end: mirroring the simulated phone in the real Qt window under Xvfb. The main window
// lists the phone; Mirror opens a window of the phone's own, titled with its name, where Qt
// WebEngine's WebCodecs decodes the picture and shows it on a <video> through a generated track;
// clicks at the picture's corners reach the phone (also turned), the screenshot holds the
// picture, a dropped file lands on the phone. The card says the phone is mirrored, and Mirror
// again brings the same window forward. Disconnect closes the window and ends the session with
// no banner at home; mirroring again works. Driven through Qt WebEngine's remote debugging port.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { clickCorners, pngPicture, shownTracks, videoPicture } from "./mirror_checks.mjs";
import { clickClosing, startWindowApp, startXvfb } from "./real_window.mjs";
import { simulator } from "./simulator.mjs";
import { scope, START_DEADLINE_MS, STOP_DEADLINE_MS, waitFor } from "./support.mjs";
import { raiseXWindow, windowTitles, xWindowTitled } from "./x11.mjs";

const TEST_TIMEOUT_MS = 300_000;

const PHONE = { serial: "SIMWIN01", model: "Window Sim Phone", screen: { width: 720, height: 1600 }, android: "14" };

// The card's state pill(s) and its Mirror button's text.
const cardState = (card) =>
  card.evaluate((article) => ({
    pills: [...article.querySelectorAll(".device-title .state")].map((pill) => pill.textContent),
    button: article.querySelector('[data-act="mirror"]').textContent,
  }));

test("Mirror opens the phone's own window, which mirrors it, passes clicks on, and closes with Disconnect", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const sim = await simulator(s, PHONE, "talvio-e2e-window-mirror-");
  const received = sim.received;
  const display = await startXvfb(s);
  const talvio = await startWindowApp(s, sim, display);
  const home = talvio.home;
  const main = talvio.page;

  // The device list shows the simulated phone.
  const card = main.locator(".device-card", { hasText: PHONE.model });
  await card.locator('[data-act="mirror"]:not([disabled])').waitFor();
  assert.deepEqual(windowTitles(display), ["Talvio"], "one window, titled Talvio");
  assert.deepEqual(await cardState(card), { pills: ["Ready"], button: "Mirror" });
  await card.locator('[data-act="mirror"]').click();
  const page = await talvio.mirrorPage(PHONE.serial);

  // A window of its own, titled with the device's name; the main window stays the home.
  await waitFor(() => windowTitles(display).sort().join() === ["Talvio", PHONE.model].sort().join(), {
    what: "the mirror window titled with the device name beside the main window",
  });
  assert.equal(await main.isVisible("#shell"), true);
  await waitFor(async () => (await cardState(card)).pills.includes("Mirroring"), { what: "the card marked as mirrored" });
  assert.deepEqual(await cardState(card), { pills: ["Ready", "Mirroring"], button: "Show" });

  // The picture: decoded by Qt WebEngine, at the phone's size, not all black, on a <video>.
  const pixels = () => page.evaluate(videoPicture);
  const first = await pixels();
  assert.deepEqual(first.size, [720, 1600]);
  assert.ok(first.bright > 0, "the video shows the phone's picture");
  assert.deepEqual(await shownTracks(page), { tracks: ["live"], surfaces: 1 });
  // The phone's clock moves on every second: the picture changes by itself.
  await waitFor(async () => (await pixels()).sum !== first.sum, { what: "a new frame with the clock moved on" });
  await page.waitForFunction(() => /^\d+ fps$/.test(document.getElementById("st-fps").textContent));
  assert.equal(await page.textContent("#st-res"), "720×1600");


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
  const copied = path.join(sim.sim, `phone-${PHONE.serial}`, "sdcard", "Download", "from the window.txt");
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

  // Mirror (now "Show") again brings the same window to the front: no second window or session.
  await raiseXWindow(display, xWindowTitled(display, "Talvio"));
  const topmost = () => windowTitles(display)[0];
  assert.equal(topmost(), "Talvio");
  const pagesBefore = talvio.mirrorPages().length;
  await card.locator('[data-act="mirror"]').click();
  await waitFor(() => topmost() === PHONE.model, { what: "the mirror window brought to the front" });
  assert.equal(talvio.mirrorPages().length, pagesBefore);
  assert.equal(windowTitles(display).filter((title) => title === PHONE.model).length, 1);
  assert.equal((await sim.forwards()).length, 1, "one session");

  // Disconnect: the window closes, the session ends, the home says nothing of it.
  await clickClosing(page, '#toolbar [data-act="disconnect"]');
  await waitFor(() => page.isClosed(), { what: "the mirror window's page to close" });
  await waitFor(() => !windowTitles(display).includes(PHONE.model), { what: "the mirror window gone" });
  await waitFor(async () => (await sim.forwards()).length === 0 && sim.serverProcesses().length === 0, {
    timeout: START_DEADLINE_MS,
    what: "the session's forward and server process gone",
  });
  await waitFor(async () => (await cardState(card)).button === "Mirror", { what: "the card's Mirror button back" });
  assert.deepEqual(await cardState(card), { pills: ["Ready"], button: "Mirror" });
  assert.equal(await main.isVisible("#banner"), false, "no banner after Disconnect");

  // Mirroring again: a new window and session, the picture back; Disconnect ends that one too.
  await card.locator('[data-act="mirror"]:not([disabled])').click();
  const again = await talvio.mirrorPage(PHONE.serial);
  await waitFor(async () => (await again.evaluate(videoPicture)).bright > 0, { what: "the picture of the second session" });
  assert.deepEqual(await shownTracks(again), { tracks: ["live"], surfaces: 1 });
  await clickClosing(again, '#toolbar [data-act="disconnect"]');
  await waitFor(() => again.isClosed(), { what: "the second mirror window's page to close" });
  await waitFor(async () => (await sim.forwards()).length === 0, { what: "the second session's forward gone" });
  assert.deepEqual(talvio.pageErrors, [], "errors thrown in the pages");

  // SIGTERM ends the program with status 0 (checked by the cleanup, which sends it).
  talvio.app.child.kill("SIGTERM");
  const status = await waitFor(() => talvio.exitStatus(), { timeout: STOP_DEADLINE_MS, what: "talvio to exit after SIGTERM" });
  assert.deepEqual(status, { code: 0, signal: null }, talvio.stderr());
});
