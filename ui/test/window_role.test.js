import assert from "node:assert/strict";
import { test } from "node:test";
import { windowRole } from "../src/window_role.js";

test("the page knows its window from its address", () => {
  const cases = [
    ["#secret=ab", { kind: "browser" }],
    ["", { kind: "browser" }],
    ["#secret=ab&bridge=127.0.0.1:2&window=main", { kind: "main" }],
    [
      "#secret=ab&bridge=127.0.0.1:2&window=mirror-2&mirror=R58M%2F1&name=Galaxy%20S21",
      { kind: "mirror", serial: "R58M/1", name: "Galaxy S21" },
    ],
    // A window the shell named without a title still shows its phone.
    ["#secret=ab&window=mirror-3&mirror=10.0.0.7%3A5555", { kind: "mirror", serial: "10.0.0.7:5555", name: "10.0.0.7:5555" }],
    // Only a window named main opens mirror windows; any other name is a plain page.
    ["#secret=ab&window=mirror-4", { kind: "browser" }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(windowRole(hash), want, hash);
});
