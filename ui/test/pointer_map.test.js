import assert from "node:assert/strict";
import { test } from "node:test";
import { mapPosition, scrollMessage, touchMessage, wheelScroll } from "../src/pointer_map.js";

// A 1080x2400 video shown at 270x600 CSS pixels, 100 px from the left and 50 from the top.
const rect = { left: 100, top: 50, width: 270, height: 600 };

test("mapPosition maps proportionally and never past the last pixel", () => {
  const cases = [
    { name: "top left corner", at: [100, 50], want: [0, 0] },
    { name: "centre", at: [235, 350], want: [540, 1200] },
    { name: "right and bottom border", at: [370, 650], want: [1079, 2399] },
    { name: "just inside the bottom right", at: [369.9, 649.9], want: [1079, 2399] },
    { name: "rounding to the nearest pixel", at: [100.13, 50.13], want: [1, 1] },
    { name: "rounding down below half", at: [100.12, 50.12], want: [0, 0] },
    { name: "outside to the left and above", at: [40, -20], want: [0, 0] },
    { name: "outside to the right and below", at: [2000, 5000], want: [1079, 2399] },
  ];
  for (const { name, at, want } of cases) {
    const position = mapPosition(at[0], at[1], rect, 1080, 2400);
    assert.deepEqual(position, { x: want[0], y: want[1], width: 1080, height: 2400 }, name);
  }
});

test("touch messages carry pressure and buttons by action", () => {
  const position = { x: 10, y: 20, width: 1080, height: 2400 };
  const common = { type: "touch", pointerId: -1, x: 10, y: 20, width: 1080, height: 2400 };
  assert.deepEqual(touchMessage(0, position), { ...common, action: 0, pressure: 1, actionButton: 1, buttons: 1 });
  assert.deepEqual(touchMessage(2, position), { ...common, action: 2, pressure: 1, actionButton: 0, buttons: 1 });
  assert.deepEqual(touchMessage(1, position), { ...common, action: 1, pressure: 0, actionButton: 1, buttons: 0 });
});

test("wheelScroll divides pixels by 100, clamps to 16 and keeps fractions", () => {
  const PIXEL = 0;
  const LINE = 1;
  const PAGE = 2;
  const cases = [
    { name: "100 px down", delta: [0, 100, PIXEL], want: [0, -1] },
    { name: "3 lines down", delta: [0, 3, LINE], want: [0, -3] },
    { name: "5000 px down", delta: [0, 5000, PIXEL], want: [0, -16] },
    { name: "5000 px up", delta: [0, -5000, PIXEL], want: [0, 16] },
    { name: "trackpad 40 px to the right", delta: [40, 0, PIXEL], want: [-0.4, 0] },
    { name: "trackpad diagonal", delta: [-12.5, 7, PIXEL], want: [0.125, -0.07] },
    { name: "one page up", delta: [0, -1, PAGE], want: [0, 1] },
    { name: "20 lines left", delta: [-20, 0, LINE], want: [16, 0] },
  ];
  for (const { name, delta, want } of cases) {
    const { hscroll, vscroll } = wheelScroll(...delta);
    assert.deepEqual([hscroll, vscroll], want, name);
  }
});

test("scroll messages carry the position, the amounts and no buttons", () => {
  const position = { x: 5, y: 6, width: 720, height: 1600 };
  assert.deepEqual(scrollMessage(position, { hscroll: -0.4, vscroll: 0 }), {
    type: "scroll",
    x: 5,
    y: 6,
    width: 720,
    height: 1600,
    hscroll: -0.4,
    vscroll: 0,
    buttons: 0,
  });
});
