import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DEFAULTS } from "../src/settings_model.js";
import { resetSettings, saveSettings } from "../src/settings_store.js";
import { LAST_CHECK_KEY, createUpdateFlow, progressText } from "../src/update_flow.js";

const DAY = 86_400_000;
const T0 = 1_700_000_000_000;
const ON = { ...DEFAULTS, autoUpdate: true };
const OFF = { ...DEFAULTS, autoUpdate: false };
const BUNDLE = { version: "2.0.0", currentVersion: "1.4.0", date: "2025-01-01", body: "Fixes", installer: "bundle" };
const PACKAGED = { ...BUNDLE, installer: "package-manager" };

const utf8 = new TextEncoder();
const started = (contentLength) =>
  utf8.encode(JSON.stringify({ event: "Started", data: contentLength === undefined ? {} : { contentLength } }));
const progress = (chunkLength) => utf8.encode(JSON.stringify({ event: "Progress", data: { chunkLength } }));
const finished = () => utf8.encode(JSON.stringify({ event: "Finished" })).buffer;

// Lets every promise reaction queued so far run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A clock and timer queue that move only when the test says so.
class FakeTime {
  now = T0;
  timers = [];
  setTimer = (fn, ms) => this.timers.push({ at: this.now + ms, fn });
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      if (!this.timers.length || this.timers[0].at > end) break;
      const timer = this.timers.shift();
      this.now = timer.at;
      timer.fn();
      await settle();
    }
    this.now = end;
  }
}

// The back end's three calls; each call hands out a promise the test settles.
class FakeOps {
  checks = [];
  installs = [];
  restarts = [];
  check = () => {
    const call = deferred();
    this.checks.push(call);
    return call.promise;
  };
  downloadAndInstall = (onEvent) => {
    const call = deferred();
    this.installs.push({ ...call, onEvent });
    return call.promise;
  };
  restart = () => {
    const call = deferred();
    this.restarts.push(call);
    return call.promise;
  };
}

// What the page would show, kept as plain state.
class FakeView {
  status = "untouched";
  checkEnabled = true;
  barShown = false;
  barText = "";
  updateNowEnabled = true;
  updateNowVisible = true;
  laterVisible = true;
  setStatus = (text) => (this.status = text);
  setCheckEnabled = (enabled) => (this.checkEnabled = enabled);
  showBar = () => (this.barShown = true);
  hideBar = () => (this.barShown = false);
  setBarText = (text) => (this.barText = text);
  setUpdateNowEnabled = (enabled) => (this.updateNowEnabled = enabled);
  setUpdateNowVisible = (visible) => (this.updateNowVisible = visible);
  setLaterVisible = (visible) => (this.laterVisible = visible);
}

function setup({ stored = new Map(), time = new FakeTime() } = {}) {
  const ops = new FakeOps();
  const view = new FakeView();
  const storage = { get: (key) => stored.get(key) ?? null, set: (key, value) => stored.set(key, value) };
  const flow = createUpdateFlow({ ops, storage, now: () => time.now, setTimer: time.setTimer, view });
  return { flow, ops, view, stored, time };
}

// A flow that has found `found` with a manual check.
async function offered(found = BUNDLE) {
  const env = setup();
  const done = env.flow.checkForUpdates(true);
  env.ops.checks[0].resolve(found);
  await done;
  return env;
}

describe("start-up", () => {
  test("first start: one automatic check after exactly 5000 ms, none before", async () => {
    const { flow, ops, view, time } = setup();
    flow.start(ON);
    assert.equal(view.status, "", "the status line is emptied");
    await time.advance(4999);
    assert.equal(ops.checks.length, 0);
    await time.advance(1);
    assert.equal(ops.checks.length, 1);
    assert.equal(view.status, "Checking for updates…");
    ops.checks[0].resolve(null);
    await time.advance(10 * DAY);
    assert.equal(ops.checks.length, 1, "there is no second automatic check");
  });

  const cases = [
    { name: "nothing stored", stored: undefined, checks: true },
    { name: "not a number", stored: "yesterday", checks: true },
    { name: "one hour ago", stored: String(T0 - 3_600_000), checks: false },
    { name: "one ms short of a day", stored: String(T0 - DAY + 1), checks: false },
    { name: "exactly a day ago", stored: String(T0 - DAY), checks: false },
    { name: "a day and one ms ago", stored: String(T0 - DAY - 1), checks: true },
    { name: "a week ago", stored: String(T0 - 7 * DAY), checks: true },
    { name: "ahead of the clock", stored: String(T0 + DAY), checks: true },
  ];
  for (const c of cases) {
    test(`last check ${c.name}: ${c.checks ? "checks" : "does not check"}`, async () => {
      const stored = new Map(c.stored === undefined ? [] : [[LAST_CHECK_KEY, c.stored]]);
      const { flow, ops, time } = setup({ stored });
      flow.start(ON);
      await time.advance(60_000);
      assert.equal(ops.checks.length, c.checks ? 1 : 0);
    });
  }

  test("a successful check stores the time; a failed one does not, so the next start checks", async () => {
    const stored = new Map();
    const time = new FakeTime();

    const first = setup({ stored, time });
    first.flow.start(ON);
    await time.advance(5000);
    first.ops.checks[0].reject("connection refused");
    await settle();
    assert.equal(stored.has(LAST_CHECK_KEY), false);

    await time.advance(3_600_000);
    const second = setup({ stored, time });
    second.flow.start(ON);
    await time.advance(5000);
    assert.equal(second.ops.checks.length, 1, "the failed check left the next start due");
    second.ops.checks[0].resolve(null);
    await settle();
    assert.equal(stored.get(LAST_CHECK_KEY), String(time.now));

    await time.advance(DAY);
    const third = setup({ stored, time });
    third.flow.start(ON);
    await time.advance(60_000);
    assert.equal(third.ops.checks.length, 0, "checked exactly a day ago: not due yet");
  });

  test("with autoUpdate off nothing is checked by itself, but Check now works", async () => {
    const { flow, ops, view, stored, time } = setup();
    flow.start(OFF);
    await time.advance(2 * DAY);
    assert.equal(ops.checks.length, 0);

    const done = flow.checkForUpdates(true);
    assert.equal(view.status, "Checking for updates…");
    assert.equal(view.checkEnabled, false);
    ops.checks[0].resolve(null);
    await done;
    assert.equal(view.status, "You have the latest version.");
    assert.equal(view.checkEnabled, true);
    assert.equal(stored.get(LAST_CHECK_KEY), String(time.now));
  });

  test("Reset to defaults turns autoUpdate back on and keeps the last check time", () => {
    const items = new Map([[LAST_CHECK_KEY, "123"]]);
    const storage = { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => items.set(key, value) };
    saveSettings({ autoUpdate: false }, storage);
    assert.equal(resetSettings(storage).autoUpdate, true);
    assert.equal(JSON.parse(items.get("settings")).autoUpdate, true);
    assert.equal(items.get(LAST_CHECK_KEY), "123");
  });
});

describe("checking", () => {
  const failures = [
    { error: "No update endpoint is configured.", manual: true, want: "Updates are not set up in this build." },
    { error: "ENDPOINT missing", manual: false, want: "Updates are not set up in this build." },
    { error: "bad Endpoints list", manual: true, want: "Updates are not set up in this build." },
    { error: "connection refused", manual: true, want: "Could not check for updates: connection refused" },
    { error: "connection refused", manual: false, want: "Could not check for updates." },
    { error: new Error("socket closed"), manual: true, want: "Could not check for updates: socket closed" },
  ];
  for (const { error, manual, want } of failures) {
    test(`${manual ? "manual" : "automatic"} check failing with "${error}"`, async () => {
      const { flow, ops, view, stored } = setup();
      stored.set(LAST_CHECK_KEY, "42");
      const done = flow.checkForUpdates(manual);
      assert.equal(view.checkEnabled, false);
      ops.checks[0].reject(error);
      await done;
      assert.equal(view.status, want);
      assert.equal(view.checkEnabled, true);
      assert.equal(view.barShown, false);
      assert.equal(stored.get(LAST_CHECK_KEY), "42", "a failed check keeps the old time");
    });
  }

  test("the automatic check joins a manual one still running instead of asking twice", async () => {
    const { flow, ops, view, time } = setup();
    flow.start(ON);
    await time.advance(1000);
    flow.checkForUpdates(true);
    await time.advance(4000);
    assert.equal(ops.checks.length, 1);
    ops.checks[0].reject("connection refused");
    await settle();
    assert.equal(view.status, "Could not check for updates: connection refused", "the manual check's text");
    assert.equal(view.checkEnabled, true);
  });

  test("a check that never answers is given up after 15000 ms", async () => {
    const { flow, ops, view, stored, time } = setup();
    flow.checkForUpdates(true);
    await time.advance(14_999);
    assert.equal(view.status, "Checking for updates…");
    assert.equal(view.checkEnabled, false);
    await time.advance(1);
    assert.equal(view.status, "Could not check for updates: The update check timed out.");
    assert.equal(view.checkEnabled, true);
    assert.equal(stored.has(LAST_CHECK_KEY), false);

    // An answer that turns up after all is not taken.
    ops.checks[0].resolve(BUNDLE);
    await settle();
    assert.equal(view.barShown, false);
    assert.equal(stored.has(LAST_CHECK_KEY), false);
  });

  test("a bundle update fills the bar and the status line", async () => {
    const { view } = await offered(BUNDLE);
    assert.equal(view.barShown, true);
    assert.equal(view.barText, "Talvio 2.0.0 is available.");
    assert.equal(view.status, "Version 2.0.0 is ready to install.");
    assert.equal(view.updateNowVisible, true);
    assert.equal(view.laterVisible, true);
  });

  test("a package-manager update hides Update now and cannot be installed from here", async () => {
    const { flow, ops, view } = await offered(PACKAGED);
    assert.equal(view.barShown, true);
    assert.equal(view.barText, "Talvio 2.0.0 is available from your system's package manager.");
    assert.equal(view.status, "Version 2.0.0 is available from your system's package manager.");
    assert.equal(view.updateNowVisible, false);
    assert.equal(view.laterVisible, true);
    await flow.installUpdate();
    assert.equal(ops.installs.length, 0);
    assert.equal(flow.installing, false);
  });

  test("Later hides the bar; a manual check that finds the update shows it again", async () => {
    const { flow, ops, view } = await offered(BUNDLE);
    flow.later();
    assert.equal(view.barShown, false);
    const done = flow.checkForUpdates(true);
    ops.checks[1].resolve(BUNDLE);
    await done;
    assert.equal(view.barShown, true);
    assert.equal(view.barText, "Talvio 2.0.0 is available.");
  });

  test("a later check that finds nothing takes the offer back", async () => {
    const { flow, ops, view } = await offered(BUNDLE);
    const done = flow.checkForUpdates(true);
    ops.checks[1].resolve(null);
    await done;
    assert.equal(view.barShown, false);
    assert.equal(view.status, "You have the latest version.");
    await flow.installUpdate();
    assert.equal(ops.installs.length, 0);
  });
});

describe("installing", () => {
  test("known size: percentages, then Installing…, then a restart once installed", async () => {
    const { flow, ops, view } = await offered(BUNDLE);
    const done = flow.installUpdate();
    assert.equal(view.updateNowEnabled, false);
    assert.equal(view.laterVisible, false);
    assert.equal(view.checkEnabled, true, "starting an install leaves Check now alone");

    const { onEvent, resolve } = ops.installs[0];
    onEvent(started(300));
    const texts = [];
    for (let i = 0; i < 3; i++) {
      onEvent(progress(100));
      texts.push(view.barText);
    }
    assert.deepEqual(texts, [
      "Downloading Talvio 2.0.0… 33%",
      "Downloading Talvio 2.0.0… 67%",
      "Downloading Talvio 2.0.0… 100%",
    ]);
    onEvent(finished());
    assert.equal(view.barText, "Installing…");
    await settle();
    assert.equal(ops.restarts.length, 0, "no restart before the install has finished");
    resolve(null);
    await settle();
    assert.equal(ops.restarts.length, 1);
    ops.restarts[0].resolve(null);
    await done;
  });

  test("unknown size shows no percentage", async () => {
    const { flow, ops, view } = await offered(BUNDLE);
    flow.installUpdate();
    const { onEvent } = ops.installs[0];
    onEvent(started(undefined));
    for (const chunk of [4096, 1 << 20]) {
      onEvent(progress(chunk));
      assert.equal(view.barText, "Downloading Talvio 2.0.0…");
    }
  });

  test("percentages round and never pass 100", () => {
    const cases = [
      [0, 1000, "Downloading Talvio 3… 0%"],
      [5, 1000, "Downloading Talvio 3… 1%"],
      [4, 1000, "Downloading Talvio 3… 0%"],
      [1500, 1000, "Downloading Talvio 3… 100%"],
      [10, 0, "Downloading Talvio 3…"],
    ];
    for (const [received, total, want] of cases) assert.equal(progressText("3", received, total), want);
  });

  for (const stage of ["install", "restart"]) {
    test(`a failed ${stage} offers the update again, and a second try runs`, async () => {
      const { flow, ops, view } = await offered(BUNDLE);
      const first = flow.installUpdate();
      ops.installs[0].onEvent(started(10));
      ops.installs[0].onEvent(progress(5));
      if (stage === "install") {
        ops.installs[0].reject("disk full");
      } else {
        ops.installs[0].resolve(null);
        await settle();
        ops.restarts[0].reject("disk full");
      }
      await first;
      assert.equal(view.barText, "The update failed: disk full");
      assert.equal(view.laterVisible, true);
      assert.equal(view.updateNowEnabled, true);
      assert.equal(flow.installing, false);

      // Messages of the failed attempt must not overwrite the failure text.
      ops.installs[0].onEvent(progress(5));
      assert.equal(view.barText, "The update failed: disk full");

      flow.installUpdate();
      assert.equal(ops.installs.length, 2);
      assert.equal(view.updateNowEnabled, false);
      ops.installs[1].onEvent(started(10));
      ops.installs[1].onEvent(progress(5));
      assert.equal(view.barText, "Downloading Talvio 2.0.0… 50%");
    });
  }

  test("a check while installing does nothing", async () => {
    const { flow, ops, view } = await offered(BUNDLE);
    flow.installUpdate();
    const statusBefore = view.status;
    flow.checkForUpdates(true);
    flow.checkForUpdates(false);
    await settle();
    assert.equal(ops.checks.length, 1);
    assert.equal(view.status, statusBefore);
    assert.equal(view.checkEnabled, true);
  });

  test("an install started during a check keeps Check now off until it fails", async () => {
    const { flow, ops, view } = await offered(BUNDLE);
    const check = flow.checkForUpdates(true);
    flow.installUpdate();
    ops.installs[0].onEvent(started(100));
    ops.installs[0].onEvent(progress(40));
    ops.checks[1].resolve(BUNDLE);
    await check;
    assert.equal(view.checkEnabled, false);
    assert.equal(view.barText, "Downloading Talvio 2.0.0… 40%", "the check leaves the install's bar alone");

    ops.installs[0].reject("signature mismatch");
    await settle();
    assert.equal(view.checkEnabled, true);
  });
});
