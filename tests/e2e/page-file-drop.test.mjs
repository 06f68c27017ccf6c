// End-to-end: files and apps dropped on the simulated phone through the real `talvio --serve` in
// Debian's Chromium: drops on the mirror view and on a device card, the file chooser, progress
// to 100 %, Cancel, an unreadable file, a failing install, a folder, and what lands on the phone.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { crc32 } from "node:zlib";
import { videoPicture } from "./mirror_checks.mjs";
import { openDevicesPage, simulator, startApp } from "./simulator.mjs";
import { scope, waitFor } from "./support.mjs";

const TEST_TIMEOUT_MS = 300_000;
const MiB = 1 << 20;
const PHONE = { serial: "SIMFILES01", model: "Files Sim Phone", screen: { width: 720, height: 1600 }, android: "14" };

// A stored (uncompressed) zip of the given entries: what the phone takes for an app.
function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const nameBytes = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const APP = storedZip({ "AndroidManifest.xml": "<manifest package=\"fi.talvio.droptest\"/>", "classes.dex": "dex\n035\0" });

// A file's bytes: random, so a misplaced chunk shows.
const contents = (size) => randomBytes(size);

// `phone` changes the phone's own switches; the rest of `scenario` goes to the top level.
async function openPage(t, { phone = {}, ...scenario } = {}) {
  const s = scope(t);
  const sim = await simulator(s, { ...PHONE, ...phone }, "talvio-e2e-files-", scenario);
  const app = await startApp(s, sim);
  const page = await openDevicesPage(s, app);
  await page.evaluate(recordTransfers);
  const phoneDir = path.join(sim.env.TALVIO_SIM_DIR, `phone-${PHONE.serial}`);
  return { s, sim, app, page, phoneDir, download: path.join(phoneDir, "sdcard", "Download") };
}

async function mirrorPhone(page) {
  await page.click('.device-card [data-act="mirror"]');
  await page.waitForSelector("#loading", { state: "hidden" });
}

// In the page: every change of every file row (panel, id, name, state, percent, text) and every
// toast, kept so that a row's course can be checked after the panel has cleared.
function recordTransfers() {
  window.__rows = [];
  window.__toasts = [];
  const last = new Map();
  const snapshot = () => {
    for (const row of document.querySelectorAll(".transfers .transfer")) {
      const panel = row.closest(".transfers");
      const key = `${panel.id || panel.closest(".device-card")?.dataset.serial}/${row.dataset.id}`;
      const step = {
        panel: panel.id === "transfers" ? "mirror" : "card",
        id: Number(row.dataset.id),
        name: row.querySelector(".transfer-name").textContent,
        state: row.dataset.state,
        percent: row.querySelector(".transfer-bar").value,
        shown: row.querySelector(".transfer-pct").textContent,
        text: row.querySelector(".transfer-text").textContent,
        cancel: !row.querySelector(".transfer-cancel").hidden,
      };
      const text = JSON.stringify(step);
      if (last.get(key) !== text) {
        last.set(key, text);
        window.__rows.push(step);
      }
    }
    const toast = document.getElementById("toast");
    if (!toast.hidden && window.__toasts.at(-1) !== toast.textContent) window.__toasts.push(toast.textContent);
  };
  new MutationObserver(snapshot).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
}

const ENDED = ["done", "failed", "cancelled"];

// The last step of each row of a panel, once `count` rows have ended.
async function endedRows(page, count, panel = "mirror") {
  return waitFor(
    async () => {
      const steps = (await page.evaluate(() => window.__rows)).filter((step) => step.panel === panel);
      const rows = new Map();
      for (const step of steps) rows.set(step.id, step);
      const ended = [...rows.values()].filter((row) => ENDED.includes(row.state));
      return ended.length >= count && [...rows.values()];
    },
    { what: `${count} files to end`, timeout: 120_000 },
  );
}

async function stepsOf(page, name) {
  return (await page.evaluate(() => window.__rows)).filter((step) => step.name === name);
}

// In the page: a drag of new Files (bytes as base64) over the element, then the drop. Tells what
// the target showed during the drag and whether the page kept the browser from handling the drop
// itself.
async function dropFiles(page, selector, files) {
  return page.evaluate(
    ([selector, files]) => {
      const target = document.querySelector(selector);
      const data = new DataTransfer();
      for (const { name, base64 } of files) data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
      const fire = (type) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      fire("dragenter");
      fire("dragover");
      const over = target.closest(".drop-over");
      const hint = over?.querySelector(":scope > .drop-hint");
      const shown = hint && getComputedStyle(hint).display !== "none" ? hint.textContent : null;
      const taken = !fire("drop");
      return { hint: shown, taken, stillMarked: target.closest(".drop-over") !== null };
    },
    [selector, files.map(({ name, bytes }) => ({ name, base64: Buffer.from(bytes).toString("base64") }))],
  );
}

// Names in the phone's Download folder, with their bytes.
async function downloads(dir) {
  const names = (await readdir(dir).catch(() => [])).sort();
  return Object.fromEntries(await Promise.all(names.map(async (name) => [name, await readFile(path.join(dir, name))])));
}

// The apps the phone installed: {file, size} each.
async function installed(phoneDir) {
  const text = await readFile(path.join(phoneDir, "installed.jsonl"), "utf8").catch(() => "");
  return text
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// A file's course in the panel: one file at a time, progress only grows and ends at 100 %,
// Cancel while copying, the phases in order.
async function checkCourse(page, names) {
  const steps = (await page.evaluate(() => window.__rows)).filter((step) => step.panel === "mirror");
  const first = (name, test) => steps.findIndex((step) => step.name === name && test(step.state));
  for (let i = 1; i < names.length; i++) {
    assert.ok(
      first(names[i - 1], (state) => ENDED.includes(state)) < first(names[i], (state) => state !== "waiting"),
      `${names[i]} starts after ${names[i - 1]} ended`,
    );
  }
  for (const name of names) {
    const course = steps.filter((step) => step.name === name);
    if (course.at(-1).state !== "done") continue;
    const percents = course.map((step) => step.percent);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), `${name}: progress never goes back`);
    assert.equal(course.at(-1).shown, "100 %", name);
    const phases = [...new Set(course.map((step) => step.text))];
    const finish = /\.apk$/i.test(name) ? "Installing…" : "Finishing…";
    assert.deepEqual(
      phases.filter((text) => ["Copying…", finish].includes(text)),
      ["Copying…", finish],
      `${name}: ${JSON.stringify(phases)}`,
    );
    assert.ok(course.some((step) => step.text === "Copying…" && step.cancel), `${name}: Cancel offered while copying`);
  }
}

test("files dropped on the mirror view land on the phone in drop order, with progress to 100 %", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { page, download } = await openPage(t);
  await mirrorPhone(page);

  const notes = { name: "notes.txt", bytes: contents(1234) };
  const clip = { name: "Tom's clip.bin", bytes: contents(2 * MiB + 4321) };
  const empty = { name: "empty", bytes: Buffer.alloc(0) };
  const shown = await dropFiles(page, "#screen", [notes, clip, empty]);
  assert.deepEqual(shown, { hint: "Drop to send to Files Sim Phone", taken: true, stillMarked: false });

  const rows = await endedRows(page, 3);
  assert.deepEqual(
    rows.map(({ name, state, text }) => [name, state, text]),
    [
      ["notes.txt", "done", "Saved notes.txt to Download on the phone."],
      ["Tom's clip.bin", "done", "Saved Tom's clip.bin to Download on the phone."],
      ["empty", "done", "Saved empty to Download on the phone."],
    ],
  );
  await checkCourse(page, ["notes.txt", "Tom's clip.bin", "empty"]);
  // The big file went in several chunks: the bar stood between 0 and 100 on the way.
  assert.ok((await stepsOf(page, "Tom's clip.bin")).some((step) => step.percent > 0 && step.percent < 100));
  assert.ok((await page.evaluate(() => window.__toasts)).includes("Saved notes.txt to Download on the phone."), "a toast tells");

  // What the phone holds: the files byte for byte, no partial file.
  const files = await downloads(download);
  assert.deepEqual(Object.keys(files), ["Tom's clip.bin", "empty", "notes.txt"]);
  for (const { name, bytes } of [notes, clip, empty]) assert.ok(files[name].equals(bytes), name);

  // The panel clears a while after the last file; a name taken on the phone gets a number.
  await page.waitForSelector("#transfers", { state: "hidden" });
  assert.equal(await page.locator("#transfers .transfer").count(), 0);
  const again = await dropFiles(page, "#stage", [{ name: "notes.txt", bytes: Buffer.from("second\n") }]);
  assert.equal(again.taken, true);
  const [second] = await endedRows(page, 4).then((all) => all.slice(3));
  assert.deepEqual([second.state, second.text], ["done", "Saved notes (1).txt to Download on the phone."]);
  assert.equal(await readFile(path.join(download, "notes (1).txt"), "utf8"), "second\n");
});

test("an app dropped on the mirror view is installed; one that is not an app shows adb's text", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { page, download, phoneDir } = await openPage(t);
  await mirrorPhone(page);

  const bad = { name: "x.apk", bytes: Buffer.from("not a zip at all\n") };
  const app = { name: "Drop Test.APK", bytes: APP };
  await dropFiles(page, "#screen", [bad, app]);
  const rows = await endedRows(page, 2);
  assert.deepEqual(
    rows.map(({ name, state }) => [name, state]),
    [
      ["x.apk", "failed"],
      ["Drop Test.APK", "done"],
    ],
  );
  assert.match(rows[0].text, /INSTALL_PARSE_FAILED_NOT_APK/, "adb's own text for an install that failed");
  assert.equal(rows[1].text, "Installed Drop Test.APK.");
  await checkCourse(page, ["x.apk", "Drop Test.APK"]);
  assert.ok((await page.evaluate(() => window.__toasts)).includes("Installed Drop Test.APK."), "a toast tells the install");

  // The app is installed, once; nothing is left in Download.
  const apps = await installed(phoneDir);
  assert.deepEqual(apps.map((entry) => entry.size), [APP.length], JSON.stringify(apps));
  assert.deepEqual(Object.keys(await downloads(download)), []);
});

test("a real drop of a folder and a file: the folder is refused, the file lands", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const { sim, page, download } = await openPage(t);
  await mirrorPhone(page);
  const here = path.join(sim.root, "computer");
  await mkdir(path.join(here, "Holiday photos"), { recursive: true });
  await writeFile(path.join(here, "Holiday photos", "beach.jpg"), contents(100));
  const report = contents(300_000);
  await writeFile(path.join(here, "report.pdf"), report);

  // Through the browser's own drag and drop, as the file manager would: real files, a real folder.
  const cdp = await page.context().newCDPSession(page);
  const box = await page.locator("#screen").boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: [path.join(here, "Holiday photos"), path.join(here, "report.pdf")], dragOperationsMask: 1 };
  await cdp.send("Input.dispatchDragEvent", { type: "dragEnter", ...at, data });
  await cdp.send("Input.dispatchDragEvent", { type: "dragOver", ...at, data });
  assert.equal(await page.textContent("#stage.drop-over > .drop-hint"), "Drop to send to Files Sim Phone");
  await cdp.send("Input.dispatchDragEvent", { type: "drop", ...at, data });

  const rows = await endedRows(page, 2);
  assert.deepEqual(
    rows.map(({ name, state, text }) => [name, state, text]),
    [
      ["Holiday photos", "failed", "Holiday photos is a folder. Talvio sends files only; drop the files inside it."],
      ["report.pdf", "done", "Saved report.pdf to Download on the phone."],
    ],
  );
  assert.equal(await page.locator("#stage.drop-over").count(), 0);
  const files = await downloads(download);
  assert.deepEqual(Object.keys(files), ["report.pdf"]);
  assert.ok(files["report.pdf"].equals(report));
});

test("on a slow phone the picture keeps running, Cancel leaves no partial file, and an unreadable file ends with its text", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  // Two seconds a chunk: time to act while a file is under way.
  const { sim, page, download } = await openPage(t, { phone: { copyBytesPerSecond: 512 * 1024 } });
  await mirrorPhone(page);
  const here = path.join(sim.root, "computer");
  await mkdir(here);
  const small = contents(1000);
  await writeFile(path.join(here, "big.bin"), contents(4 * MiB));
  await writeFile(path.join(here, "huge.bin"), contents(6 * MiB));
  await writeFile(path.join(here, "small.txt"), small);

  // Picked with the toolbar's Send files…, from the computer's disk.
  const chooser = page.waitForEvent("filechooser");
  await page.click('#toolbar [data-act="sendfiles"]');
  await (await chooser).setFiles(["big.bin", "huge.bin", "small.txt"].map((name) => path.join(here, name)));

  const row = (name) => page.locator("#transfers .transfer", { has: page.locator(".transfer-name", { hasText: name }) });
  const percentOf = (name) => row(name).locator(".transfer-bar").evaluate((bar) => bar.value);
  await waitFor(async () => (await percentOf("big.bin")) > 0, { what: "big.bin under way" });

  // The picture goes on changing while the copy runs.
  const before = await page.evaluate(videoPicture);
  await waitFor(async () => (await page.evaluate(videoPicture)).sum !== before.sum, { what: "a new frame during the copy" });

  // Cancel, from the keyboard, while the file is half-way.
  assert.ok((await percentOf("big.bin")) < 100, "big.bin is still on its way");
  await row("big.bin").locator(".transfer-cancel").focus();
  await page.keyboard.press("Enter");

  // The next file: taken from the disk while it is sent.
  await waitFor(async () => (await percentOf("huge.bin")) > 0, { what: "huge.bin under way" });
  await rm(path.join(here, "huge.bin"));

  const rows = await endedRows(page, 3);
  assert.deepEqual(
    rows.map(({ name, state }) => [name, state]),
    [
      ["big.bin", "cancelled"],
      ["huge.bin", "failed"],
      ["small.txt", "done"],
    ],
  );
  assert.equal(rows[0].text, "Cancelled.");
  assert.match(rows[1].text, /^Could not read huge\.bin: \S/);
  assert.equal(rows[2].text, "Saved small.txt to Download on the phone.");

  // Nothing half-sent is left on the phone.
  const files = await downloads(download);
  assert.deepEqual(Object.keys(files), ["small.txt"]);
  assert.ok(files["small.txt"].equals(small));
});

test("a drop on a device card sends to that phone, and so does its Send files…; nothing else takes a drop", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const LOCKED = { serial: "SIMFILES02", state: "unauthorized" };
  const { sim, page, download } = await openPage(t, { phones: [LOCKED] });
  await page.waitForSelector(`.device-card[data-serial="${LOCKED.serial}"]`);
  const card = `.device-card[data-serial="${PHONE.serial}"]`;

  const first = contents(5000);
  const shown = await dropFiles(page, `${card} .device-name`, [{ name: "card.txt", bytes: first }]);
  assert.deepEqual(shown, { hint: "Drop to send to Files Sim Phone", taken: true, stillMarked: false });
  const [row] = await endedRows(page, 1, "card");
  assert.deepEqual([row.name, row.state, row.text], ["card.txt", "done", "Saved card.txt to Download on the phone."]);
  await page.waitForSelector(`${card} .transfers`, { state: "hidden" });

  // The card's own Send files… button.
  const here = path.join(sim.root, "computer");
  await mkdir(here);
  const picked = contents(3000);
  await writeFile(path.join(here, "picked.jpg"), picked);
  const chooser = page.waitForEvent("filechooser");
  await page.click(`${card} [data-act="send"]`);
  await (await chooser).setFiles(path.join(here, "picked.jpg"));
  const [, second] = await endedRows(page, 2, "card");
  assert.deepEqual([second.name, second.state], ["picked.jpg", "done"]);

  // A phone that is not ready, and the page around the cards, refuse files; the browser does not
  // open them in place of the page either.
  for (const selector of [`.device-card[data-serial="${LOCKED.serial}"]`, 'section[data-page="devices"] h1', "#wifi-address"]) {
    const refused = await dropFiles(page, selector, [{ name: "stray.txt", bytes: Buffer.from("stray\n") }]);
    assert.deepEqual(refused, { hint: null, taken: true, stillMarked: false }, selector);
  }
  assert.equal(new URL(page.url()).pathname, "/");
  assert.ok(!(await page.evaluate(() => window.__rows)).some((step) => step.name === "stray.txt"), "no stray file is sent");

  const files = await downloads(download);
  assert.deepEqual(Object.keys(files), ["card.txt", "picked.jpg"]);
  assert.ok(files["card.txt"].equals(first));
  assert.ok(files["picked.jpg"].equals(picked));
});
