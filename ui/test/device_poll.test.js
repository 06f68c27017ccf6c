import assert from "node:assert/strict";
import { test } from "node:test";
import { createDevicePoller } from "../src/device_poll.js";

const INTERVAL = 2000;

// Lets every promise reaction queued so far run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// Timers that fire only when the test moves the clock.
class FakeTime {
  now = 0;
  timers = new Map();
  next = 1;
  setTimer = (fn, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  };
  clearTimer = (id) => this.timers.delete(id);
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at);
      if (!due.length) break;
      const [id, timer] = due[0];
      this.timers.delete(id);
      this.now = timer.at;
      timer.fn();
      await settle();
    }
    this.now = end;
  }
}

// A list_devices stand-in: each call waits until the test answers it.
class FakeList {
  calls = [];
  refresh = () =>
    new Promise((resolve) => {
      this.calls.push({ at: this.time.now, answer: resolve });
    });
  constructor(time) {
    this.time = time;
  }
  async answer() {
    this.calls.at(-1).answer();
    await settle();
  }
}

function setUp() {
  const time = new FakeTime();
  const list = new FakeList(time);
  const poller = createDevicePoller({
    refresh: list.refresh,
    intervalMs: INTERVAL,
    setTimer: time.setTimer,
    clearTimer: time.clearTimer,
  });
  return { time, list, poller };
}

test("a poll that never answers holds the only call", async () => {
  const { time, list, poller } = setUp();
  poller.start();
  await time.advance(INTERVAL);
  assert.equal(list.calls.length, 1);
  await time.advance(60 * INTERVAL);
  assert.equal(list.calls.length, 1);
  // Asking for a refresh meanwhile does not add a call either.
  poller.refreshNow();
  poller.refreshNow();
  await settle();
  assert.equal(list.calls.length, 1);
});

test("the next poll is timed from the previous answer", async () => {
  const { time, list, poller } = setUp();
  poller.start();
  await time.advance(INTERVAL);
  await time.advance(5000);
  await list.answer();
  const answeredAt = time.now;
  await time.advance(INTERVAL - 1);
  assert.equal(list.calls.length, 1);
  await time.advance(1);
  assert.equal(list.calls.length, 2);
  assert.equal(list.calls[1].at, answeredAt + INTERVAL);
});

test("a refresh asked for during a call runs once right after it", async () => {
  const { time, list, poller } = setUp();
  poller.start();
  await time.advance(INTERVAL);
  poller.refreshNow();
  poller.refreshNow();
  await list.answer();
  // The call in flight may predate what the refresh was asked for, so one more follows at once.
  assert.equal(list.calls.length, 2);
  assert.equal(list.calls[1].at, time.now);
  await list.answer();
  await time.advance(INTERVAL - 1);
  assert.equal(list.calls.length, 2);
  await time.advance(1);
  assert.equal(list.calls.length, 3);
});

test("a refresh with nothing in flight starts at once and restarts the interval", async () => {
  const { time, list, poller } = setUp();
  poller.start();
  await time.advance(INTERVAL / 2);
  poller.refreshNow();
  await settle();
  assert.equal(list.calls.length, 1);
  await list.answer();
  await time.advance(INTERVAL - 1);
  assert.equal(list.calls.length, 1);
  await time.advance(1);
  assert.equal(list.calls.length, 2);
});

test("a failed refresh does not end the polling", async () => {
  const time = new FakeTime();
  let calls = 0;
  const poller = createDevicePoller({
    refresh: async () => {
      calls += 1;
      throw new Error("adb went away");
    },
    intervalMs: INTERVAL,
    setTimer: time.setTimer,
    clearTimer: time.clearTimer,
    onError: () => {},
  });
  poller.start();
  await time.advance(3 * INTERVAL);
  assert.equal(calls, 3);
});
