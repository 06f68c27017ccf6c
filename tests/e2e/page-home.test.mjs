// End-to-end: the home pages of the built page against the real `talvio --serve`, with a
// small stand-in `adb` script whose answers each test writes into its own folder.
import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rename, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { openServedPage, readShellLog, scope, waitFor } from "./support.mjs";

const TEST_TIMEOUT_MS = 180_000;

const HEADER = "List of devices attached\n";
const GALAXY = "R58M40ABCDE            device usb:1-1 product:o1sxeea model:Galaxy_S21 device:o1s transport_id:1\n";
const PIXEL_WIFI = "192.168.1.42:5555      device product:cheetah model:Pixel_7_Pro device:cheetah transport_id:2\n";
const UNAUTHORIZED = "ZY22GXK9PQ             unauthorized usb:1-2 transport_id:3\n";
const MARKUP_MODEL = `EVIL01 device usb:1-3 model:<i>Pixel</i>_&_"7"_'x' transport_id:4\n`;

// Answers `start-server`, `devices -l` (listing.txt, or a failure when fail.txt exists),
// `connect`, `disconnect` and the Wi-Fi switch; every call is logged to calls.log.
const ADB_SCRIPT = `#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
case "$1" in
  start-server) exit 0 ;;
  devices)
    if [ -f "$dir/fail.txt" ]; then cat "$dir/fail.txt" >&2; exit 1; fi
    cat "$dir/listing.txt"; exit 0 ;;
  connect)
    case "$2" in
      10.0.0.9:5555) echo "failed to connect to '$2': Connection refused" ;;
      *) echo "connected to $2" ;;
    esac
    exit 0 ;;
  disconnect) echo "disconnected $2"; exit 0 ;;
  -s)
    case "$3 $4" in
      "shell ip") echo "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42"; exit 0 ;;
      "tcpip 5555") echo "restarting in TCP mode port: 5555"; exit 0 ;;
    esac ;;
esac
echo "error: closed" >&2
exit 1
`;

async function fakeAdb(s) {
  const dir = await mkdtemp(path.join(tmpdir(), "talvio-e2e-adb-"));
  s.defer(() => rm(dir, { recursive: true, force: true }));
  const adb = path.join(dir, "adb");
  await writeFile(adb, ADB_SCRIPT);
  await chmod(adb, 0o755);
  const put = async (name, text) => {
    // Whole files only: the app may run the script at any moment.
    await writeFile(path.join(dir, `${name}.tmp`), text);
    await rename(path.join(dir, `${name}.tmp`), path.join(dir, name));
  };
  await put("listing.txt", `${HEADER}\n`);
  return {
    adb,
    listing: (...lines) => put("listing.txt", `${HEADER}${lines.join("")}\n`),
    fail: (text) => put("fail.txt", text),
    calls: async () => {
      const text = await readFile(path.join(dir, "calls.log"), "utf8").catch(() => "");
      return text.split("\n").filter(Boolean);
    },
  };
}

async function openApp(s, { listing = [] } = {}) {
  const adb = await fakeAdb(s);
  await adb.listing(...listing);
  const app = await s.talvio({ env: { ADB: adb.adb } });
  const page = await openServedPage(s, app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  return { app, adb, page };
}

// What a card shows, read from the page.
function readCards(page) {
  return page.$$eval("#device-list .device-card", (cards) =>
    cards.map((card) => {
      const text = (selector) => card.querySelector(selector)?.textContent ?? null;
      const mirror = card.querySelector('[data-act="mirror"]');
      return {
        name: text(".device-name"),
        serial: text(".device-serial"),
        state: text(".state"),
        stateOk: card.querySelector(".state").classList.contains("state-ok"),
        dimmed: card.classList.contains("not-ready"),
        chips: [...card.querySelectorAll(".chip")].map((chip) => `${chip.tagName === "BUTTON" ? "button " : ""}${chip.textContent}`),
        hint: text(".device-hint"),
        forget: card.querySelector('[data-act="forget"]')?.dataset.tip ?? null,
        mirror: { disabled: mirror.disabled, serial: mirror.dataset.serial, name: mirror.dataset.name, wireless: mirror.dataset.wireless },
      };
    }),
  );
}

const isShown = (page, selector) => page.isVisible(selector);

test("the device list shows each phone as listed, escaped, and the setup steps only for none", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { adb, page } = await openApp(s);

  // An empty answer: the start indicator goes, the setup panel comes.
  await page.waitForSelector("#device-setup", { state: "visible" });
  assert.equal(await isShown(page, "#device-start"), false);
  assert.equal(await page.$eval("#device-list", (list) => list.children.length), 0);
  assert.equal(await page.textContent("#device-setup h2"), "Connect your phone");

  await adb.listing(GALAXY, PIXEL_WIFI, UNAUTHORIZED, MARKUP_MODEL);
  await page.waitForFunction(() => document.querySelectorAll("#device-list .device-card").length === 4);
  assert.equal(await isShown(page, "#device-setup"), false);
  assert.equal(await isShown(page, "#device-start"), false);
  assert.deepEqual(await readCards(page), [
    {
      name: "Galaxy S21",
      serial: "R58M40ABCDE",
      state: "Ready",
      stateOk: true,
      dimmed: false,
      chips: ["USB", "button Wi-Fi"],
      hint: null,
      forget: null,
      mirror: { disabled: false, serial: "R58M40ABCDE", name: "Galaxy S21", wireless: "false" },
    },
    {
      name: "Pixel 7 Pro",
      serial: "192.168.1.42:5555",
      state: "Ready",
      stateOk: true,
      dimmed: false,
      chips: ["Wi-Fi"],
      hint: null,
      forget: "Disconnect Wi-Fi",
      mirror: { disabled: false, serial: "192.168.1.42:5555", name: "Pixel 7 Pro", wireless: "true" },
    },
    {
      name: "ZY22GXK9PQ",
      serial: "ZY22GXK9PQ",
      state: "Needs approval",
      stateOk: false,
      dimmed: true,
      chips: ["USB"],
      hint: 'Unlock the phone and tap "Allow" on the USB debugging prompt. If no prompt appears, unplug and reconnect the cable.',
      forget: null,
      mirror: { disabled: true, serial: "ZY22GXK9PQ", name: "ZY22GXK9PQ", wireless: "false" },
    },
    {
      name: `<i>Pixel</i> & "7" 'x'`,
      serial: "EVIL01",
      state: "Ready",
      stateOk: true,
      dimmed: false,
      chips: ["USB", "button Wi-Fi"],
      hint: null,
      forget: null,
      mirror: { disabled: false, serial: "EVIL01", name: `<i>Pixel</i> & "7" 'x'`, wireless: "false" },
    },
  ]);
  assert.equal(await page.$("#device-list i"), null, "a model's markup stays text");

  // Equal answers leave the elements alone; only a changed answer redraws the list.
  await page.evaluate(() => {
    window.listMutations = 0;
    new MutationObserver((records) => (window.listMutations += records.length)).observe(
      document.getElementById("device-list"),
      { childList: true },
    );
    document.querySelector("#device-list .device-card").dataset.kept = "yes";
  });
  const before = (await adb.calls()).filter((line) => line === "devices -l").length;
  await waitFor(async () => (await adb.calls()).filter((line) => line === "devices -l").length >= before + 3, {
    what: "three more device listings",
  });
  assert.equal(await page.evaluate(() => window.listMutations), 0);
  assert.equal(await page.$eval("#device-list .device-card", (card) => card.dataset.kept), "yes");

  await adb.listing(UNAUTHORIZED);
  await page.waitForFunction(() => document.querySelectorAll("#device-list .device-card").length === 1);
  assert.equal(await page.evaluate(() => window.listMutations), 1, "one redraw for one change");
  assert.equal(await page.textContent("#device-list .device-name"), "ZY22GXK9PQ");
});

test("a failing listing shows its error in the banner at every tick and keeps the list", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { adb, page } = await openApp(s, { listing: [GALAXY] });
  await page.waitForSelector(".device-card");

  await adb.fail("error: boom\n");
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await page.textContent("#banner-text"), "adb devices -l failed: error: boom");
  assert.equal(await page.$eval("#banner", (b) => b.classList.contains("info")), false);
  assert.equal(await page.getAttribute("#banner-close", "data-tip"), "Dismiss");
  assert.equal(await page.$$eval(".device-card", (cards) => cards.length), 1, "the list stays");

  await page.click("#banner-close");
  assert.equal(await isShown(page, "#banner"), false);
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await page.textContent("#banner-text"), "adb devices -l failed: error: boom");

  // The banner's text can be selected, unlike the rest of the page.
  const selectable = await page.evaluate(() => [
    getComputedStyle(document.getElementById("banner-text")).userSelect,
    getComputedStyle(document.querySelector(".page-head h1")).userSelect,
  ]);
  assert.deepEqual(selectable, ["text", "none"]);
});

test("the wireless form, the Wi-Fi switch and Disconnect report in the banner", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { adb, page } = await openApp(s, { listing: [GALAXY] });
  await page.waitForSelector(".device-card");
  const field = "#wifi-address";
  const attrs = await page.$eval(field, (input) => [input.placeholder, input.autocomplete, input.spellcheck]);
  assert.deepEqual(attrs, ["Phone IP address (e.g. 192.168.1.100)", "off", false]);

  const cases = [
    { typed: "   ", banner: null, kept: "   " },
    { typed: " 10.0.0.7 ", banner: ["info", "Connected to 10.0.0.7:5555."], kept: "" },
    {
      typed: "10.0.0.9",
      banner: [
        "error",
        "Could not connect to 10.0.0.9:5555: failed to connect to '10.0.0.9:5555': Connection refused. " +
          "Check that the phone and computer are on the same Wi-Fi.",
      ],
      kept: "10.0.0.9",
    },
  ];
  for (const { typed, banner, kept } of cases) {
    await page.evaluate(() => document.getElementById("banner").setAttribute("hidden", ""));
    await page.fill(field, typed);
    await page.press(field, "Enter");
    if (banner) {
      await page.waitForSelector("#banner", { state: "visible" });
      const shown = await page.$eval("#banner", (b) => [b.classList.contains("info") ? "info" : "error", b.textContent.trim()]);
      assert.deepEqual(shown, banner, typed);
    }
    assert.equal(await page.inputValue(field), kept, typed);
  }
  assert.ok(page.url().includes("#secret="), "the form never navigates");
  const connects = (await adb.calls()).filter((line) => line.startsWith("connect"));
  assert.deepEqual(connects, ["connect 10.0.0.7:5555", "connect 10.0.0.9:5555"], "spaces alone call nothing");

  // Switching a USB phone to Wi-Fi takes a moment, shown on its button.
  await page.click('.device-card [data-act="wifi"]');
  const during = await page.$eval('.device-card [data-act="wifi"]', (b) => [b.textContent, b.disabled]);
  assert.deepEqual(during, ["Switching…", true]);
  await page.waitForFunction(() => document.getElementById("banner-text").textContent.startsWith("Connected over"));
  assert.equal(
    await page.textContent("#banner-text"),
    "Connected over Wi-Fi at 192.168.1.42:5555. You can unplug the cable now.",
  );
  await page.waitForFunction(() => document.querySelector('.device-card [data-act="wifi"]')?.textContent === "Wi-Fi");
  assert.ok((await adb.calls()).includes("-s R58M40ABCDE tcpip 5555"));

  await adb.listing(GALAXY, PIXEL_WIFI);
  await page.waitForSelector('[data-act="forget"]');
  await page.click('[data-act="forget"]');
  await waitFor(async () => (await adb.calls()).includes("disconnect 192.168.1.42:5555"), { what: "the disconnect" });
});

test("settings persist in local storage, drive the cards and survive bad stored text", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { app, page } = await openApp(s);
  const defaults = {
    maxSize: 1920,
    bitRate: 8000000,
    maxFps: 60,
    stayAwake: true,
    screenOff: false,
    control: true,
    showTouches: false,
    lockOnClose: false,
    onTop: false,
    audio: true,
    audioDup: false,
    autoUpdate: true,
  };
  const stored = () => page.evaluate(() => localStorage.getItem("settings"));
  const controls = () =>
    page.evaluate(() => ({
      size: document.getElementById("opt-size").value,
      bitrate: document.getElementById("opt-bitrate").value,
      fps: document.getElementById("opt-fps").value,
      switches: Object.fromEntries(
        [...document.querySelectorAll("input.switch")].map((s) => [s.id, [s.checked, s.disabled]]),
      ),
      preset: [...document.querySelectorAll("[data-preset].on")].map((c) => c.dataset.preset),
      mode: [...document.querySelectorAll("[data-mode].on")].map((c) => c.dataset.mode),
    }));
  const switches = (changes = {}) => ({
    "opt-awake": [true, false],
    "opt-screenoff": [false, false],
    "opt-touches": [false, false],
    "opt-lock": [false, false],
    "opt-audio": [true, false],
    "opt-audiodup": [false, false],
    "opt-ontop": [false, false],
    "opt-autoupdate": [true, false],
    ...changes,
  });

  // The quality link on the Devices page leads to Settings.
  await page.click('a[data-goto="settings"]');
  await page.waitForSelector('section[data-page="settings"]', { state: "visible" });
  assert.ok(page.url().endsWith(app.url.slice(app.url.indexOf("#"))), "the link itself is not followed");
  assert.equal(await stored(), null);
  assert.deepEqual(await controls(), {
    size: "1920",
    bitrate: "8000000",
    fps: "60",
    switches: switches(),
    preset: ["balanced"],
    mode: ["control"],
  });

  const on = (name, act) => async () => {
    await page.click(`.nav-btn[data-page="${name}"]`);
    await act();
  };
  const steps = [
    { name: "1440 px", act: on("settings", () => page.selectOption("#opt-size", "1440")), want: { maxSize: 1440 }, preset: [] },
    { name: "balanced card", act: on("devices", () => page.click('[data-preset="balanced"]')), want: { maxSize: 1920 }, preset: ["balanced"] },
    {
      name: "smooth card",
      act: on("devices", () => page.click('[data-preset="smooth"]')),
      want: { maxSize: 1024, bitRate: 4000000, maxFps: 60 },
      preset: ["smooth"],
    },
    { name: "30 fps", act: on("settings", () => page.selectOption("#opt-fps", "30")), want: { maxFps: 30 }, preset: [] },
    { name: "sound on the phone too", act: on("settings", () => page.click("label:has(#opt-audiodup)")), want: { audioDup: true }, preset: [] },
    { name: "no sound", act: on("settings", () => page.click("label:has(#opt-audio)")), want: { audio: false }, preset: [] },
  ];
  let want = { ...defaults };
  for (const step of steps) {
    await step.act();
    want = { ...want, ...step.want };
    assert.deepEqual(JSON.parse(await stored()), want, step.name);
    assert.deepEqual((await controls()).preset, step.preset, step.name);
  }
  const afterSteps = {
    size: "1024",
    bitrate: "4000000",
    fps: "30",
    switches: switches({ "opt-audio": [false, false], "opt-audiodup": [true, true] }),
    preset: [],
    mode: ["control"],
  };
  assert.deepEqual(await controls(), afterSteps, "the phone-too switch is disabled but keeps its value");
  // A disabled switch's row does not toggle it.
  await page.click("label:has(#opt-audiodup)", { force: true });
  assert.equal(JSON.parse(await stored()).audioDup, true);

  await page.click('.nav-btn[data-page="devices"]');
  await page.click('[data-mode="view"]');
  assert.equal(JSON.parse(await stored()).control, false);
  assert.deepEqual((await controls()).mode, ["view"]);

  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  assert.deepEqual(await controls(), { ...afterSteps, mode: ["view"] }, "after a reload");

  await page.click('.nav-btn[data-page="settings"]');
  await page.click("#settings-reset");
  assert.deepEqual(JSON.parse(await stored()), defaults);
  assert.deepEqual(await controls(), { size: "1920", bitrate: "8000000", fps: "60", switches: switches(), preset: ["balanced"], mode: ["control"] });

  // Unreadable stored text: defaults, and the text stays until the next change.
  await page.evaluate(() => localStorage.setItem("settings", '{"maxFps": 30,'));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  assert.equal((await controls()).fps, "60");
  assert.equal(await stored(), '{"maxFps": 30,');
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('label:has(#opt-touches)');
  assert.deepEqual(JSON.parse(await stored()), { ...defaults, showTouches: true });

  // A record holding only some fields gets the others from the defaults.
  await page.evaluate(() => localStorage.setItem("settings", '{"maxFps":120}'));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  assert.deepEqual(await controls(), { size: "1920", bitrate: "8000000", fps: "120", switches: switches(), preset: [], mode: ["control"] });
});

test("the Settings, Shortcuts and About pages fill their rows from the app", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { app, page } = await openApp(s);
  await page.click('.nav-btn[data-page="settings"]');
  const shots = path.join(app.home, "Pictures", "Talvio");
  const recordings = path.join(app.home, "Videos", "Talvio");
  await page.waitForFunction((want) => document.getElementById("shot-dir").textContent === want, shots);
  await page.waitForFunction((want) => document.getElementById("rec-dir").textContent === want, recordings);
  await page.waitForFunction(() => document.getElementById("update-version").textContent === "Talvio 0.2.1");

  await page.click("#shot-open");
  await page.click("#rec-open");
  const reveals = await waitFor(
    async () => {
      const lines = (await readShellLog(app.shellLog)).filter((line) => line.op === "opener:reveal");
      return lines.length >= 2 && lines;
    },
    { what: "two reveals" },
  );
  assert.deepEqual(
    reveals.map((line) => line.args.path).sort(),
    [shots, recordings].sort(),
  );

  await page.click('.nav-btn[data-page="shortcuts"]');
  const rows = await page.$$eval('section[data-page="shortcuts"] .row', (rows) =>
    rows.map((row) => [row.querySelector(".row-title").textContent, row.querySelector("kbd").textContent]),
  );
  assert.deepEqual(rows, [
    ["Tap", "Click"],
    ["Swipe or drag", "Click and drag"],
    ["Scroll", "Scroll wheel / trackpad"],
    ["Back (or wake the screen)", "Right-click"],
    ["Home", "Middle-click"],
    ["Type on the phone", "Just type"],
    // Linux: the Super key belongs to the desktop.
    ["Paste your computer's clipboard into the phone", "Ctrl+Shift+V"],
    ["Text copied on the phone is copied to your computer", "Automatic"],
  ]);

  await page.click('.nav-btn[data-page="about"]');
  await page.waitForFunction(() => document.getElementById("about-version").textContent === "Version 0.2.1");
  assert.equal(await page.textContent(".hero-title"), "Talvio");
  assert.deepEqual(
    await page.$$eval(".feature h3", (titles) => titles.map((h) => h.textContent)),
    ["Fast and smooth", "Full control", "USB or Wi-Fi", "Shared clipboard", "Screenshots & recording", "Private by design"],
  );
});

test("a session that cannot start returns to the Devices page with its error and the home window", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { app, page } = await openApp(s, { listing: [GALAXY] });
  await page.waitForSelector(".device-card");
  await page.click('.device-card [data-act="mirror"]');
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await page.$eval("#banner", (b) => b.classList.contains("info")), false);
  assert.notEqual((await page.textContent("#banner-text")).trim(), "");
  assert.equal(await isShown(page, "#mirror"), false);
  assert.equal(await isShown(page, 'section[data-page="devices"]'), true);
  const ops = (await readShellLog(app.shellLog)).map(({ op, args }) => [op, args]);
  assert.deepEqual(ops, [
    ["window:set_title", { title: "Talvio" }],
    ["window:set_size", { width: 1040, height: 760 }],
  ]);
});
