import assert from "node:assert/strict";
import { test } from "node:test";
import { elapsedText, recordingName, recordingOutcome } from "../src/formats.js";

test("elapsed recording time", () => {
  const cases = [
    [0, "0:00"],
    [999, "0:00"],
    [1000, "0:01"],
    [59_999, "0:59"],
    [60_000, "1:00"],
    [727_000, "12:07"],
    [3_599_000, "59:59"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [3_723_000, "1:02:03"],
    [36_000_000 + 59_000, "10:00:59"],
    [-500, "0:00"],
  ];
  for (const [ms, want] of cases) assert.equal(elapsedText(ms), want, `${ms} ms`);
});

test("recording names use the local date and time, padded", () => {
  const cases = [
    [new Date(2026, 2, 9, 14, 5, 59), "Talvio 2026-03-09 at 14.05.59"],
    [new Date(2026, 11, 31, 23, 59, 0), "Talvio 2026-12-31 at 23.59.00"],
    [new Date(2027, 0, 1, 0, 0, 7), "Talvio 2027-01-01 at 00.00.07"],
  ];
  for (const [date, want] of cases) assert.equal(recordingName(date), want);
});

test("what the user is told when a recording ends", () => {
  const cases = [
    [{ paths: ["/v/Clip.mov"], error: null }, { message: "Recording saved", last: "/v/Clip.mov", failed: false }],
    [
      { paths: ["/v/Clip.mov", "/v/Clip (2).mov", "/v/Clip (3).mov"], error: null },
      { message: "Recording saved as 3 files (the screen rotated)", last: "/v/Clip (3).mov", failed: false },
    ],
    [{ paths: [], error: null }, { message: "Recording stopped before any video arrived.", last: null, failed: false }],
    [
      { paths: ["/v/Clip.mov"], error: "disk full" },
      { message: "Recording stopped: disk full", last: "/v/Clip.mov", failed: true },
    ],
    [{ paths: [], error: "the video stream has no SPS/PPS" }, { message: "Recording stopped: the video stream has no SPS/PPS", last: null, failed: true }],
  ];
  for (const [event, want] of cases) assert.deepEqual(recordingOutcome(event), want, JSON.stringify(event));
});
