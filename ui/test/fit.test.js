import assert from "node:assert/strict";
import { test } from "node:test";
import { fitCanvasSize, fitWindowSize } from "../src/fit.js";

test("fitWindowSize keeps 88 % of the screen, the toolbar and the paddings", () => {
  const cases = [
    // (915 - 66) / 2400 of 1080 x 2400, plus the toolbar and paddings.
    { name: "portrait phone on 1920x1040", screen: [1920, 1040], video: [1080, 2400], want: [476, 915] },
    { name: "landscape phone on 1920x1040", screen: [1920, 1040], video: [2400, 1080], want: [1689, 784] },
    { name: "small video is enlarged at most 1.5 times", screen: [2560, 1400], video: [400, 600], want: [694, 966] },
    { name: "narrow screen limits the width", screen: [800, 1600], video: [1000, 1000], want: [704, 676] },
  ];
  for (const { name, screen, video, want } of cases) {
    const size = fitWindowSize(screen[0], screen[1], video[0], video[1]);
    assert.deepEqual([size.width, size.height], want, name);
  }
});

test("fitCanvasSize scales to the smaller ratio and rounds down", () => {
  const cases = [
    { name: "height-bound", stage: [974, 760], video: [1080, 2400], want: [312, 694] },
    { name: "width-bound", stage: [500, 760], video: [2400, 1080], want: [472, 212] },
    { name: "enlarged without limit", stage: [1228, 1066], video: [100, 100], want: [1000, 1000] },
    { name: "stage smaller than its paddings", stage: [20, 40], video: [1080, 2400], want: [0, 0] },
  ];
  for (const { name, stage, video, want } of cases) {
    const size = fitCanvasSize(stage[0], stage[1], video[0], video[1]);
    assert.deepEqual([size.width, size.height], want, name);
  }
});
