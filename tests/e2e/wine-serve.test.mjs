// End-to-end on Windows: Talvio's Windows build (`talvio-serve.exe`) under Wine, driven through its
// page in Debian's Chromium, against the phone simulator reached through its Windows stand-in adb:
// the phone listed, its picture drawn, a tap and text reaching it, a screenshot and a movie saved
// in the Windows user's folders and read cleanly, and Ctrl+C ending everything it started.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { pngPicture, videoPicture } from "./mirror_checks.mjs";
import { checkMovie } from "./movie_checks.mjs";
import { processesWith, simulator } from "./simulator.mjs";
import { openServedPage, scope, waitFor, watchBridge } from "./support.mjs";
import { linuxPath, skipWithoutWindowsBuild, startAdbRelay, startWindowsApp } from "./wine.mjs";

const TEST_TIMEOUT_MS = 480_000;

const PHONE = { serial: "SIMWINE01", model: "Wine Sim Phone", screen: { width: 720, height: 1600 }, android: "14" };

test(
  "talvio-serve.exe under Wine mirrors the simulated phone, takes input, saves a screenshot and a movie, and Ctrl+C leaves nothing",
  { skip: skipWithoutWindowsBuild, timeout: TEST_TIMEOUT_MS },
  async (t) => {
    const s = scope(t);
    const sim = await simulator(s, PHONE, "talvio-e2e-wine-");
    const relay = await startAdbRelay(s, sim);
    const app = await startWindowsApp(s, sim, relay);
    const page = await openServedPage(s, app.url);
    const bridge = watchBridge(page);
    await page.evaluate(() => localStorage.setItem("settings", JSON.stringify({ audio: false })));
    await page.reload();

    // Listed, by the name the phone gives, through adb.exe and the relay.
    const card = page.locator(".device-card", { hasText: PHONE.model });
    await card.locator('[data-act="mirror"]:not([disabled])').waitFor();
    assert.match(await card.textContent(), new RegExp(PHONE.serial));

    // Mirrored: the picture is drawn at the phone's size and moves on.
    await card.locator('[data-act="mirror"]').click();
    await page.waitForSelector("#mirror", { state: "visible" });
    await page.waitForSelector("#loading", { state: "hidden" });
    await page.waitForFunction(() => /^\d+ fps$/.test(document.getElementById("st-fps").textContent));
    const first = await waitFor(async () => {
      const picture = await page.evaluate(videoPicture);
      return picture.bright > 0 && picture;
    }, { what: "the phone's picture" });
    assert.deepEqual(first.size, [720, 1600]);
    await waitFor(async () => (await page.evaluate(videoPicture)).sum !== first.sum, { what: "the picture to change" });

    // A tap and typed text reach the phone.
    const box = await page.locator("#screen").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 4);
    await page.keyboard.type("hi");
    const received = await waitFor(async () => {
      const all = await sim.received();
      return all.filter((msg) => msg.type === "text").length >= 2 && all;
    }, { what: "the tap and the text on the phone" });
    const touches = received.filter((msg) => msg.type === "touch").map((msg) => [msg.action, msg.x, msg.y]);
    assert.deepEqual(touches, [[0, 360, 400], [1, 360, 400]]);
    assert.deepEqual(received.filter((msg) => msg.type === "text").map((msg) => msg.text), ["h", "i"]);

    // A screenshot lands in the Windows user's Pictures\Talvio (here the test's home, as Wine
    // links it) and holds the picture.
    await page.click('#toolbar [data-act="screenshot"]');
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Screenshot saved and copied Show");
    const pictures = path.join(app.home, "Talvio");
    const [shotName] = await readdir(pictures);
    assert.match(shotName, /^Screenshot-\d+\.png$/);
    const shot = await pngPicture(page, await readFile(path.join(pictures, shotName)));
    assert.deepEqual(shot.size, [720, 1600]);
    assert.ok(shot.bright > 0, "the screenshot holds the picture");

    // A movie, recorded for two seconds, reads cleanly in ffprobe and decodes in ffmpeg.
    await page.click('#toolbar [data-act="record"]');
    await waitFor(async () => (await page.textContent("#st-rec-time")) >= "0:02", { what: "two seconds recorded" });
    await page.click('#toolbar [data-act="record"]');
    const [stopped] = await waitFor(() => bridge.events("recording-stopped").length > 0 && bridge.events("recording-stopped"), {
      what: "the recording-stopped event",
    });
    assert.equal(stopped.error, null);
    assert.equal(stopped.paths.length, 1);
    assert.match(stopped.paths[0], /^C:\\users\\[^\\]+\\Videos\\Talvio\\Talvio \d{4}-\d{2}-\d{2} at \d{2}\.\d{2}\.\d{2}\.mov$/);
    const movie = linuxPath(stopped.paths[0], app.wineEnv);
    const { video } = await checkMovie(movie, PHONE.screen, { sound: false });
    assert.ok(Number(video.duration) >= 1, `video duration ${video.duration}`);

    // Ctrl+C with the session running: status 0, and nothing left on the phone or this computer.
    const serverWasRunning = sim.serverProcesses().length;
    assert.equal(serverWasRunning, 1, "the mirroring server ran on the phone");
    assert.deepEqual(await app.quit(), { code: 0, signal: null }, `exit status; stderr:\n${app.stderr()}`);
    await waitFor(() => relay.runs().length === 0, { what: "every adb run to end" });
    assert.deepEqual(await sim.forwards(), [], "no forward left");
    await waitFor(() => sim.serverProcesses().length === 0, { what: "the mirroring server to end" });
    const ours = `WINEPREFIX=${app.wineEnv.WINEPREFIX}`;
    const left = [...processesWith("talvio-serve.exe", ours), ...processesWith("adb.exe", ours)];
    assert.deepEqual(left, [], "no Windows program of Talvio's left");
  },
);
