// End-to-end: recording the simulated phone's screen through the real `talvio --serve` in
// Debian's Chromium: the record button, the recording tag, the stop, the notice with its "Show"
// link, the movie file checked with Debian's ffprobe and ffmpeg, and a recording ended by
// leaving the mirror view.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { checkMovie } from "./movie_checks.mjs";
import { simulator, startApp } from "./simulator.mjs";
import { readShellLog, scope, START_DEADLINE_MS, waitFor, watchBridge } from "./support.mjs";

const TEST_TIMEOUT_MS = 240_000;

const PHONE = { serial: "SIMREC01", model: "Rec Sim Phone", screen: { width: 720, height: 1600 }, android: "14" };

async function openMirror(t, settings = null) {
  const s = scope(t);
  const sim = await simulator(s, PHONE, "talvio-e2e-rec-");
  const app = await startApp(s, sim);
  const { page } = await s.browser();
  await page.setViewportSize({ width: 1040, height: 760 });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  const bridge = watchBridge(page);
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
  return { sim, app, page, bridge };
}


const NAME = /^Talvio \d{4}-\d{2}-\d{2} at \d{2}\.\d{2}\.\d{2}$/;

// The record button's look, its tooltip and the recording tag.
function recordView(page) {
  return page.evaluate(() => {
    const button = document.querySelector('#toolbar [data-act="record"]');
    return {
      recording: button.classList.contains("recording"),
      tip: button.dataset.tip,
      tag: !document.getElementById("st-rec").hidden,
    };
  });
}

async function elapsed(page) {
  return page.textContent("#st-rec-time");
}

// Waits until the tag shows at least `seconds` of recording (m:ss below an hour).
function tagReaches(page, seconds) {
  return waitFor(
    async () => {
      const [minutes, secs] = (await elapsed(page)).split(":").map(Number);
      return minutes * 60 + secs >= seconds;
    },
    { what: `the tag to reach ${seconds} s` },
  );
}

// Waits for the one recording-stopped event after `from` earlier ones, and returns it.
async function stoppedEvent(bridge, from) {
  const events = await waitFor(() => bridge.events("recording-stopped").length > from && bridge.events("recording-stopped"), {
    what: "the recording-stopped event",
  });
  assert.equal(events.length, from + 1, "one recording-stopped event");
  return events[from];
}


test("record, stop: the notice reveals a movie with the phone's picture and sound", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { app, page, bridge } = await openMirror(t, { audio: true });
  await page.waitForFunction(() => /^\d+ fps$/.test(document.getElementById("st-fps").textContent));
  assert.deepEqual(await recordView(page), { recording: false, tip: "Record screen", tag: false });

  await page.click('#toolbar [data-act="record"]');
  await waitFor(async () => (await recordView(page)).recording, { what: "the record button marked" });
  assert.deepEqual(await recordView(page), { recording: true, tip: "Stop recording", tag: true });
  assert.match(await elapsed(page), /^0:0[0-2]$/);
  const [start] = bridge.commands("start_recording");
  assert.deepEqual(Object.keys(start.args).sort(), ["name", "serial"]);
  assert.equal(start.args.serial, PHONE.serial);
  assert.match(start.args.name, NAME);

  // The tag counts the time: wait until two seconds have been recorded.
  await tagReaches(page, 2);

  // Pressing the button again stops: it never sends a second start.
  await page.click('#toolbar [data-act="record"]');
  await page.waitForSelector("#toast", { state: "visible" });
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Recording saved Show");
  assert.deepEqual(await recordView(page), { recording: false, tip: "Record screen", tag: false });
  assert.equal(bridge.commands("start_recording").length, 1, "one start_recording");
  assert.deepEqual(
    bridge.commands("stop_recording").map((msg) => msg.args),
    [{ serial: PHONE.serial }],
  );

  const event = await stoppedEvent(bridge, 0);
  const folder = path.join(app.home, "Videos", "Talvio");
  const file = path.join(folder, `${start.args.name}.mov`);
  assert.deepEqual(event, { serial: PHONE.serial, paths: [file], error: null });
  // "Show" reveals the file; the notice goes after a few seconds, so before the checks below.
  await page.click("#toast .toast-link");
  const revealed = await waitFor(
    async () => (await readShellLog(app.shellLog)).find((line) => line.op === "opener:reveal"),
    { what: "the reveal of the recording" },
  );
  assert.deepEqual(revealed.args, { path: file });
  assert.deepEqual(await readdir(folder), [`${start.args.name}.mov`]);
  const { video } = await checkMovie(file, PHONE.screen);
  // About two seconds of picture, from the first key frame after the start.
  assert.ok(Number(video.duration) >= 1, `video duration ${video.duration}`);

  // A new recording can start in the same session, and stopping it is told the same way.
  await page.click('#toolbar [data-act="record"]');
  await waitFor(async () => (await recordView(page)).recording, { what: "the second recording to start" });
  await page.click('#toolbar [data-act="record"]');
  const second = await stoppedEvent(bridge, 1);
  assert.equal(second.error, null);
  await waitFor(async () => !(await recordView(page)).recording, { what: "the record button unmarked" });
  assert.equal(bridge.commands("start_recording").length, 2);
  await page.click('#toolbar [data-act="disconnect"]');
  await page.waitForSelector("#shell", { state: "visible" });
});

test("leaving the mirror while recording still saves the movie and tells it on the Devices page", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { app, page, bridge } = await openMirror(t, { audio: true });
  await page.waitForFunction(() => /^\d+ fps$/.test(document.getElementById("st-fps").textContent));
  await page.click('#toolbar [data-act="record"]');
  await waitFor(async () => (await recordView(page)).recording, { what: "the record button marked" });
  await tagReaches(page, 1);

  await page.click('#toolbar [data-act="disconnect"]');
  await page.waitForSelector("#shell", { state: "visible" });
  const event = await stoppedEvent(bridge, 0);
  assert.equal(bridge.commands("stop_recording").length, 0, "the session's end stopped the recording");
  const [start] = bridge.commands("start_recording");
  const file = path.join(app.home, "Videos", "Talvio", `${start.args.name}.mov`);
  assert.deepEqual(event, { serial: PHONE.serial, paths: [file], error: null });

  // No mirror view to show a notice: the Devices page's banner tells the outcome.
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await page.textContent("#banner-text"), `Recording saved: ${file}`);
  assert.equal(await page.evaluate(() => document.getElementById("banner").classList.contains("info")), true);
  assert.deepEqual(await recordView(page), { recording: false, tip: "Record screen", tag: false });
  await checkMovie(file, PHONE.screen);
});
