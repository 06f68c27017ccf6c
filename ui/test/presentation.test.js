import assert from "node:assert/strict";
import { test } from "node:test";
import { AnimationPresenter, DECODE, DecodeGate, DROP, FLUSH, OVERLOAD, TrackPresenter } from "../src/presentation.js";

// A stand-in for a VideoFrame that counts its close() calls.
function frames() {
  const made = [];
  const make = (name) => {
    const frame = { name, closes: 0, close() { this.closes++; } };
    made.push(frame);
    return frame;
  };
  const closedOnce = () => made.every((frame) => frame.closes === 1);
  const closes = () => Object.fromEntries(made.map((frame) => [frame.name, frame.closes]));
  return { make, closedOnce, closes };
}

// A track writer whose writes settle when the test says so.
function writer() {
  const writes = [];
  const write = (frame) =>
    new Promise((resolve, reject) => writes.push({ frame: frame.name, resolve, reject, closesAtWrite: frame.closes }));
  return { writes, write };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the track presenter writes one frame at a time and lets the newest wait", async () => {
  const f = frames();
  const w = writer();
  const presenter = new TrackPresenter(w.write);

  presenter.present(f.make("a"));
  presenter.present(f.make("b")); // a is still being written: b waits
  presenter.present(f.make("c")); // replaces b, which is closed unwritten
  presenter.present(f.make("d")); // replaces c
  assert.deepEqual(w.writes.map((x) => x.frame), ["a"]);
  assert.deepEqual(f.closes(), { a: 0, b: 1, c: 1, d: 0 });
  assert.equal(w.writes[0].closesAtWrite, 0, "a frame is open while the track takes it");

  w.writes[0].resolve();
  await settle();
  assert.deepEqual(w.writes.map((x) => x.frame), ["a", "d"], "the newest waiting frame follows");
  assert.deepEqual(f.closes(), { a: 1, b: 1, c: 1, d: 0 });

  // A failed write (the track stopped) still releases the frame and goes on.
  presenter.present(f.make("e"));
  w.writes[1].reject(new Error("track ended"));
  await settle();
  assert.deepEqual(w.writes.map((x) => x.frame), ["a", "d", "e"]);
  w.writes[2].resolve();
  await settle();
  assert.ok(f.closedOnce(), JSON.stringify(f.closes()));

  // Nothing waits: the next frame goes straight to the track.
  presenter.present(f.make("g"));
  assert.equal(w.writes.at(-1).frame, "g");
  w.writes.at(-1).resolve();
  await settle();
  assert.ok(f.closedOnce(), JSON.stringify(f.closes()));
});

test("the track presenter survives a writer that throws, and closing it closes what it holds", async () => {
  const f = frames();
  let calls = 0;
  const throwing = new TrackPresenter(() => {
    calls++;
    throw new TypeError("writer released");
  });
  throwing.present(f.make("a"));
  await settle();
  throwing.present(f.make("b"));
  await settle();
  assert.equal(calls, 2);
  assert.ok(f.closedOnce(), JSON.stringify(f.closes()));

  const g = frames();
  const w = writer();
  const presenter = new TrackPresenter(w.write);
  presenter.present(g.make("writing"));
  presenter.present(g.make("waiting"));
  presenter.close();
  assert.deepEqual(g.closes(), { writing: 0, waiting: 1 });
  presenter.present(g.make("late")); // after the mirror was left
  w.writes[0].resolve();
  await settle();
  assert.equal(w.writes.length, 1, "nothing is written after closing");
  assert.ok(g.closedOnce(), JSON.stringify(g.closes()));
});

test("the animation presenter draws only the newest frame of each animation frame", () => {
  const f = frames();
  const drawn = [];
  const callbacks = [];
  const presenter = new AnimationPresenter(
    (frame) => drawn.push([frame.name, frame.closes]),
    (callback) => callbacks.push(callback),
  );

  presenter.present(f.make("a"));
  presenter.present(f.make("b"));
  presenter.present(f.make("c"));
  assert.equal(callbacks.length, 1, "one animation frame asked for");
  callbacks.shift()();
  assert.deepEqual(drawn, [["c", 0]], "drawn while still open");
  assert.deepEqual(f.closes(), { a: 1, b: 1, c: 1 });

  // A stale animation frame with nothing new draws nothing.
  presenter.present(f.make("d"));
  callbacks.shift()();
  presenter.paint();
  assert.deepEqual(drawn.map(([name]) => name), ["c", "d"]);

  // A drawing failure still releases the frame.
  const failing = new AnimationPresenter(
    () => {
      throw new Error("canvas lost");
    },
    (callback) => callbacks.push(callback),
  );
  failing.present(f.make("e"));
  assert.throws(() => callbacks.shift()(), /canvas lost/);

  // Left with a frame waiting for its animation frame: closed now, never drawn.
  presenter.present(f.make("g"));
  presenter.close();
  callbacks.shift()();
  presenter.present(f.make("h"));
  assert.equal(callbacks.length, 0);
  assert.deepEqual(drawn.map(([name]) => name), ["c", "d"]);
  assert.ok(f.closedOnce(), JSON.stringify(f.closes()));
});

test("the decode gate waits for a key frame and skips ahead when the decoder falls behind", () => {
  const gate = new DecodeGate(100);
  const steps = [
    // [what arrives, how long the oldest chunk in the decoder has waited (ms), whether the
    //  phone may be asked for a key frame now, verdict, waiting for a key frame after]
    ["delta before any key frame", false, 0, true, DROP, true],
    ["first key frame", true, 0, true, DECODE, false],
    ["delta", false, 5, true, DECODE, false],
    ["delta behind a burst the decoder is clearing", false, 99, true, DECODE, false],
    ["delta with the oldest waiting 100 ms: behind", false, 100, true, OVERLOAD, true],
    // Every chunk dropped while behind asks again when it may: the first request may have
    // been lost; meanwhile they are dropped quietly.
    ["delta while behind, may ask", false, 0, true, OVERLOAD, true],
    ["delta while behind, asked a moment ago", false, 0, false, DROP, true],
    ["key frame once caught up", true, 0, false, DECODE, false],
    ["delta", false, 0, true, DECODE, false],
    // Behind, but no key frame can be asked for now: keep decoding rather than freeze.
    ["delta, behind, may not ask", false, 150, false, DECODE, false],
    // A key frame that finds the decoder behind goes ahead of the backlog.
    ["key frame while behind", true, 250, false, FLUSH, false],
    ["delta after it", false, 1, true, DECODE, false],
    // A new configuration waits for its key frame without asking for one.
    ["configuration", "config", null, null, null, true],
    ["delta before the configuration's key frame", false, 0, true, DROP, true],
    ["the configuration's key frame", true, 0, true, DECODE, false],
    // Behind, then a configuration (the phone answering a request): still asking until a key
    // frame is decoded.
    ["delta, behind", false, 300, true, OVERLOAD, true],
    ["configuration", "config", null, null, null, true],
    ["delta", false, 0, true, OVERLOAD, true],
    ["key frame while still behind", true, 400, true, FLUSH, false],
    ["delta", false, 0, true, DECODE, false],
  ];
  for (const [name, isKey, waited, canAsk, verdict, waiting] of steps) {
    if (isKey === "config") gate.waitForKey();
    else assert.equal(gate.admit(isKey, waited, canAsk), verdict, name);
    assert.equal(gate.waitingForKey, waiting, name);
  }
});
