// End-to-end: several phones at once in the real Qt window under Xvfb, against the phone
// simulator. Each mirrored phone gets a window of its own with its own session: both pictures
// live, input in a window reaching only its phone, recordings of both at once, a window closed
// with its frame's close button ending only its session, and the main window closed ending every
// session with nothing left on either phone. A session that ends by itself closes its window and
// the main window tells why; one that cannot start says why in its own window.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { videoPicture } from "./mirror_checks.mjs";
import { checkMovie } from "./movie_checks.mjs";
import { clickClosing, startWindowApp, startXvfb } from "./real_window.mjs";
import { simulator } from "./simulator.mjs";
import { scope, START_DEADLINE_MS, STOP_DEADLINE_MS, waitFor } from "./support.mjs";
import { closeXWindow, windowTitles, xWindowTitled } from "./x11.mjs";

const TEST_TIMEOUT_MS = 420_000;
const run = promisify(execFile);

// Small screens: two live pictures share the machine's two cores with the web view.
const ALPHA = { serial: "SIMWINA1", model: "Phone Alpha", screen: { width: 400, height: 880 }, android: "14" };
const GAMMA = { serial: "SIMWING3", model: "Phone Gamma", screen: { width: 400, height: 880 }, server: { failBeforeReady: "Could not open camera" } };
const BETA = { serial: "SIMWINB2", model: "Phone Beta", screen: { width: 480, height: 1040 }, android: "13" };

const card = (main, phone) => main.locator(".device-card", { hasText: phone.model });
const cardButton = (main, phone) => card(main, phone).locator('[data-act="mirror"]').textContent();

// Waits until the picture in a window changes by itself (the phone's clock moves on).
async function pictureMoves(page, what) {
  const first = await page.evaluate(videoPicture);
  await waitFor(async () => (await page.evaluate(videoPicture)).sum !== first.sum, { what: `${what}'s picture to move` });
  return first;
}

// The touches and texts a phone received, without the picture's own requests.
const inputs = async (sim, phone) => (await sim.receivedBy(phone.serial)).filter((msg) => msg.type === "touch" || msg.type === "text");

test("two phones mirror in two windows, each with its own session, input and recording", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const sim = await simulator(s, ALPHA, "talvio-e2e-window-phones-", { phones: [BETA] });
  const display = await startXvfb(s);
  const talvio = await startWindowApp(s, sim, display);
  const main = talvio.page;

  // Mirror both: a window each, titled with the phone's name.
  for (const phone of [ALPHA, BETA]) {
    await card(main, phone).locator('[data-act="mirror"]:not([disabled])').click();
  }
  const alpha = await talvio.mirrorPage(ALPHA.serial);
  const beta = await talvio.mirrorPage(BETA.serial);
  await waitFor(() => ["Talvio", ALPHA.model, BETA.model].every((title) => windowTitles(display).includes(title)), {
    what: "the main window and a window titled for each phone",
  });
  assert.equal(windowTitles(display).length, 3, windowTitles(display).join(", "));
  for (const phone of [ALPHA, BETA]) {
    await waitFor(async () => (await cardButton(main, phone)) === "Show", { what: `${phone.model}'s card marked as mirrored` });
  }

  // Both pictures live, each at its own phone's size.
  const alphaFirst = await pictureMoves(alpha, ALPHA.model);
  const betaFirst = await pictureMoves(beta, BETA.model);
  assert.deepEqual(alphaFirst.size, [ALPHA.screen.width, ALPHA.screen.height]);
  assert.deepEqual(betaFirst.size, [BETA.screen.width, BETA.screen.height]);

  // Input in each window reaches only its phone: a click in Alpha's, typing in Beta's.
  const box = await alpha.locator("#screen").boundingBox();
  await alpha.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await waitFor(async () => (await inputs(sim, ALPHA)).filter((msg) => msg.type === "touch").length >= 2, {
    what: "the click's touches on Alpha",
  });
  await beta.locator("#screen").focus();
  await beta.keyboard.type("beta");
  const typed = async (phone) =>
    (await inputs(sim, phone))
      .filter((msg) => msg.type === "text")
      .map((msg) => msg.text)
      .join("");
  await waitFor(async () => (await typed(BETA)) === "beta", { what: "the typed text on Beta" });
  assert.deepEqual(
    (await inputs(sim, ALPHA)).map((msg) => msg.type),
    ["touch", "touch"],
    "Alpha got the click and nothing typed in Beta's window",
  );
  assert.deepEqual(
    (await inputs(sim, BETA)).filter((msg) => msg.type === "touch"),
    [],
    "Beta got nothing of the click in Alpha's window",
  );

  // Record both at once; each window shows its own recording and tells its own outcome.
  for (const page of [alpha, beta]) await page.click('#toolbar [data-act="record"]');
  for (const page of [alpha, beta]) {
    await page.waitForFunction(() => /^0:0[1-9]$/.test(document.getElementById("st-rec-time").textContent), null, {
      polling: 100,
    });
  }
  for (const page of [alpha, beta]) await page.click('#toolbar [data-act="record"]');
  for (const page of [alpha, beta]) {
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Recording saved"), null, {
      polling: 50,
    });
  }
  const movies = path.join(talvio.home, "Videos", "Talvio");
  const files = await waitFor(async () => (await readdir(movies).catch(() => [])).length === 2 && readdir(movies), {
    what: "two movies",
  });
  // Which movie is whose: the phones' screens differ in width.
  const widths = [];
  for (const file of files) {
    const probe = await run("ffprobe", ["-v", "error", "-select_streams", "v", "-show_entries", "stream=width", "-of", "csv=p=0", path.join(movies, file)]);
    const width = Number(probe.stdout.trim());
    const phone = [ALPHA, BETA].find((p) => p.screen.width === width);
    assert.ok(phone, `${file} is ${width} wide, the width of neither phone`);
    await checkMovie(path.join(movies, file), phone.screen, { sound: false });
    widths.push(width);
  }
  assert.deepEqual(widths.sort(), [ALPHA.screen.width, BETA.screen.width].sort(), "a movie of each phone");
  assert.equal(await main.isVisible("#banner"), false, "the home says nothing while the windows tell their own");

  // Alpha's window closed by its frame: its session ends, Beta goes on.
  assert.equal((await sim.forwards()).length, 2, "a session per phone");
  await closeXWindow(display, xWindowTitled(display, ALPHA.model));
  await waitFor(() => alpha.isClosed(), { what: "Alpha's window's page to close" });
  await waitFor(async () => (await sim.forwards()).length === 1 && sim.serverProcesses().length === 1, {
    timeout: START_DEADLINE_MS,
    what: "Alpha's session gone and Beta's still there",
  });
  assert.ok(!(await sim.forwards())[0].startsWith(ALPHA.serial), `Beta's forward is the one left: ${await sim.forwards()}`);
  await pictureMoves(beta, BETA.model);
  await waitFor(async () => (await cardButton(main, ALPHA)) === "Mirror", { what: "Alpha's card back to Mirror" });
  assert.equal(await cardButton(main, BETA), "Show");
  assert.equal(await main.isVisible("#banner"), false, "no banner for a window the user closed");
  assert.deepEqual(talvio.pageErrors, [], "errors thrown in the pages");

  // The main window closed: Beta's window goes with it, every session stops, Talvio ends by
  // itself with status 0, and nothing is left on either phone.
  await closeXWindow(display, xWindowTitled(display, "Talvio"));
  const status = await waitFor(() => talvio.exitStatus(), { timeout: STOP_DEADLINE_MS, what: "talvio to end with its main window" });
  assert.deepEqual(status, { code: 0, signal: null }, talvio.stderr());
  assert.deepEqual(await sim.forwards(), []);
  assert.deepEqual(sim.serverProcesses(), []);
});

test("a session that ends by itself closes its window and the main window tells why; one that cannot start says why in its window", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const cut = { ...ALPHA, server: { cutVideoAfter: 40 } };
  const sim = await simulator(s, cut, "talvio-e2e-window-cut-", { phones: [BETA, GAMMA] });
  const display = await startXvfb(s);
  const talvio = await startWindowApp(s, sim, display);
  const main = talvio.page;

  // Beta runs beside it the whole time, untouched by Alpha's end.
  await card(main, BETA).locator('[data-act="mirror"]:not([disabled])').click();
  const beta = await talvio.mirrorPage(BETA.serial);
  await card(main, cut).locator('[data-act="mirror"]:not([disabled])').click();

  await waitFor(() => talvio.mirrorPages().length === 2, { timeout: START_DEADLINE_MS, what: "Alpha's window" });
  await waitFor(() => talvio.mirrorPages().length === 1 && !windowTitles(display).includes(cut.model), {
    timeout: START_DEADLINE_MS,
    what: "Alpha's window to close once its stream was cut",
  });
  await main.waitForSelector("#banner", { state: "visible" });
  const lines = (await main.textContent("#banner-text")).split("\n");
  assert.equal(lines[0], `Disconnected from ${cut.serial}.`);
  assert.equal(lines[1], "Video stream ended: failed to fill whole buffer");
  assert.equal(await main.isVisible('section[data-page="devices"]'), true);
  await waitFor(async () => (await cardButton(main, cut)) === "Mirror", { what: "Alpha's card back to Mirror" });

  await waitFor(async () => (await sim.forwards()).length === 1 && sim.serverProcesses().length === 1, {
    timeout: START_DEADLINE_MS,
    what: "only Beta's session left",
  });
  await pictureMoves(beta, BETA.model);
  assert.equal(beta.isClosed(), false);

  // A session that cannot start says why in its own window, which stays until closed.
  await card(main, GAMMA).locator('[data-act="mirror"]:not([disabled])').click();
  const gamma = await waitFor(
    () => talvio.mirrorPages().find((p) => new URLSearchParams(new URL(p.url()).hash.slice(1)).get("mirror") === GAMMA.serial),
    { timeout: START_DEADLINE_MS, what: "Gamma's window" },
  );
  await gamma.waitForSelector("#loading-close", { state: "visible", timeout: START_DEADLINE_MS });
  const said = (await gamma.textContent("#loading-text")).split("\n");
  assert.equal(said[0], "The mirroring server stopped on the phone (exit code: 1).");
  assert.ok(said.includes("ERROR: Could not open camera"), said.join("\n"));
  assert.equal(await gamma.isVisible(".spinner"), false);
  await waitFor(async () => (await cardButton(main, GAMMA)) === "Show", { what: "Gamma's card showing its window" });
  await clickClosing(gamma, "#loading-close");
  await waitFor(() => gamma.isClosed() && !windowTitles(display).includes(GAMMA.model), { what: "Gamma's window to close" });
  await waitFor(async () => (await cardButton(main, GAMMA)) === "Mirror", { what: "Gamma's card back to Mirror" });
  await waitFor(async () => (await sim.forwards()).length === 1 && sim.serverProcesses().length === 1, {
    what: "Beta's session still the only one",
  });
  assert.deepEqual(talvio.pageErrors, [], "errors thrown in the pages");
});
