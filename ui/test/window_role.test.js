import assert from "node:assert/strict";
import { test } from "node:test";
import { concerns, windowRole } from "../src/window_role.js";

test("the page knows its window from its address", () => {
  const cases = [
    ["#secret=ab", { kind: "browser" }],
    ["", { kind: "browser" }],
    ["#secret=ab&bridge=127.0.0.1:2&window=main", { kind: "main" }],
    [
      "#secret=ab&bridge=127.0.0.1:2&window=mirror-2&mirror=R58M%2F1&name=Galaxy%20S21",
      { kind: "mirror", serial: "R58M/1", name: "Galaxy S21", window: "mirror-2" },
    ],
    // A window the shell named without a title still shows its phone.
    ["#secret=ab&window=mirror-3&mirror=10.0.0.7%3A5555", { kind: "mirror", serial: "10.0.0.7:5555", name: "10.0.0.7:5555", window: "mirror-3" }],
    // Only a window named main opens mirror windows; any other name is a plain page.
    ["#secret=ab&window=mirror-4", { kind: "browser" }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(windowRole(hash), want, hash);
});

test("a mirror window takes only its own session's events", () => {
  const mirrorWindow = windowRole("#secret=ab&window=mirror-2&mirror=R58");
  const cases = [
    [{ serial: "R58", window: "mirror-2" }, true],
    // An earlier session of the same phone, started by a window since closed.
    [{ serial: "R58", window: "mirror-1" }, false],
    [{ serial: "Z9", window: "mirror-5" }, false],
    // Started by a page without a window: the phone decides.
    [{ serial: "R58" }, true],
    [{ serial: "Z9" }, false],
  ];
  for (const [event, want] of cases) assert.equal(concerns(mirrorWindow, event), want, JSON.stringify(event));
  // The home and a browser's page hear of every phone; they sort the news by phone themselves.
  for (const hash of ["#secret=ab&window=main", "#secret=ab"]) {
    assert.equal(concerns(windowRole(hash), { serial: "Z9", window: "mirror-1" }), true, hash);
  }
});
