// End-to-end: how a mirroring session ends, through the real `talvio --serve` in Debian's
// Chromium against the phone simulator: a video stream cut by the phone's server brings the
// page back to Devices with the reason in the banner, and leaving while the session is still
// starting leaves no session behind (no forwarded port, no server process).
import assert from "node:assert/strict";
import { test } from "node:test";
import { openDevicesPage, simulator, startApp } from "./simulator.mjs";
import { scope, START_DEADLINE_MS, waitFor } from "./support.mjs";

const TEST_TIMEOUT_MS = 240_000;

async function openDevices(t, phone) {
  const s = scope(t);
  const sim = await simulator(s, phone, "talvio-e2e-end-");
  const app = await startApp(s, sim);
  const page = await openDevicesPage(s, app);
  return { sim, app, page };
}

test("a video stream cut by the phone ends on the Devices page with the reason and the server's errors", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const serial = "SIMCUT01";
  const { sim, app, page } = await openDevices(t, {
    serial,
    model: "Cut Sim Phone",
    screen: { width: 720, height: 1600 },
    server: { cutVideoAfter: 40 },
  });
  await page.click('.device-card [data-act="mirror"]');
  await page.waitForSelector("#mirror", { state: "visible" });
  // The stream ran: frames were drawn before the cut.
  await page.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });

  await page.waitForSelector("#shell", { state: "visible", timeout: START_DEADLINE_MS });
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await page.isVisible("#mirror"), false);
  assert.equal(await page.isVisible('section[data-page="devices"]'), true);
  const text = await page.textContent("#banner-text");
  const lines = text.split("\n");
  // "Disconnected from <serial>." and the relay's reason on the next line: the stream ended in
  // the middle of a packet.
  assert.equal(lines[0], `Disconnected from ${serial}.`, text);
  assert.equal(lines[1], "Video stream ended: failed to fill whole buffer", text);
  // Then the server's error lines (each holds "ERROR" or "Exception"); the simulated server
  // logs one about the cut before it exits.
  const quoted = lines.slice(2);
  for (const line of quoted) assert.match(line, /ERROR|Exception/, text);
  assert.ok(
    quoted.some((line) => line.includes("ERROR") && line.includes("the stream was cut")),
    `the server's ERROR line is quoted: ${JSON.stringify(text)}\nstderr:\n${app.stderr()}`,
  );
  // The server's own log, as echoed by talvio, holds exactly the quoted lines.
  const echoed = app
    .stderr()
    .split("\n")
    .filter((line) => line.startsWith("[server] ") && /ERROR|Exception/.test(line))
    .map((line) => line.slice("[server] ".length));
  assert.deepEqual(quoted, echoed);
  assert.equal(await page.evaluate(() => document.getElementById("banner").classList.contains("info")), false, "shown as an error");

  // Nothing of the session is left.
  await waitFor(async () => (await sim.forwards()).length === 0 && sim.serverProcesses().length === 0, {
    timeout: START_DEADLINE_MS,
    what: "the session's forward and server process to be gone",
  });
});

// A ready byte later than 1.5 s fails the start by design (the socket is closed and the server
// ends), so the late ready byte comes after a late listen, which keeps the start pending long
// enough to leave during it.
for (const [name, server] of [
  ["the server listens late", { startDelayMs: 3000 }],
  ["the server listens late and its ready byte is late", { startDelayMs: 3000, readyDelayMs: 1200 }],
]) {
  test(`leaving while the session is still starting (${name}) leaves no session running`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const serial = "SIMSLOW01";
    const { sim, page } = await openDevices(t, { serial, model: "Slow Sim Phone", server });
    await page.click('.device-card [data-act="mirror"]');
    await page.waitForSelector("#mirror", { state: "visible" });
    await page.waitForSelector("#loading", { state: "visible" });
    // The start is under way on the phone's side: its tunnel and server exist.
    await waitFor(async () => (await sim.forwards()).length > 0 && sim.serverProcesses().length > 0, {
      timeout: START_DEADLINE_MS,
      what: "the session's start to be under way",
    });
    assert.equal(await page.isVisible("#loading"), true, "still connecting when leaving");
    await page.click('#toolbar [data-act="disconnect"]');
    await page.waitForSelector("#shell", { state: "visible" });
    assert.equal(await page.isVisible("#mirror"), false);

    // Once the late start has settled, the page stops it: no forward, no server process.
    await waitFor(async () => (await sim.forwards()).length === 0 && sim.serverProcesses().length === 0, {
      timeout: START_DEADLINE_MS,
      what: "no forward and no server process",
    });
    // The page stayed on Devices, with no banner and the home title.
    assert.equal(await page.isVisible("#mirror"), false);
    assert.equal(await page.isVisible("#banner"), false, "no banner after leaving");
    await page.waitForSelector(".device-card");
    // A new session of the same phone still starts and draws.
    await page.click('.device-card [data-act="mirror"]');
    await page.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });
    assert.equal(await page.textContent("#st-name"), "Slow Sim Phone");
    await page.click('#toolbar [data-act="disconnect"]');
    await page.waitForSelector("#shell", { state: "visible" });
    await waitFor(async () => (await sim.forwards()).length === 0 && sim.serverProcesses().length === 0, {
      timeout: START_DEADLINE_MS,
      what: "no forward and no server process after the second session",
    });
  });
}

// A page that goes away without leaving (reloaded, or its renderer gone) takes its session
// with it, whether the session was running or still starting.
for (const [name, server] of [
  ["while mirroring", {}],
  ["while its session is still starting", { startDelayMs: 3000 }],
]) {
  test(`a page that goes away ${name} leaves no session running`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const { sim, page } = await openDevices(t, { serial: "SIMGONE01", model: "Gone Sim Phone", server });
    await page.click('.device-card [data-act="mirror"]');
    await page.waitForSelector("#mirror", { state: "visible" });
    if (!server.startDelayMs) await page.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });
    await waitFor(async () => (await sim.forwards()).length > 0 && sim.serverProcesses().length > 0, {
      timeout: START_DEADLINE_MS,
      what: "the session to be under way",
    });

    // The page's own code gets no say: its renderer is ended as a crash would.
    const cdp = await page.context().newCDPSession(page);
    // The answer never comes: the page is gone.
    cdp.send("Page.crash").catch(() => {});
    await waitFor(async () => (await sim.forwards()).length === 0 && sim.serverProcesses().length === 0, {
      timeout: START_DEADLINE_MS,
      what: "no forward and no server process once the page is gone",
    });
  });
}
