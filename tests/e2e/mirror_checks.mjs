// Checks of the live picture shared by the browser and the real-window tests: the <video> the
// page shows, the generated tracks behind it, clicks at the picture's corners, screenshots.
import assert from "node:assert/strict";
import { waitFor } from "./support.mjs";

// In the page, before it loads: keep every generated video track, so a test can tell whether
// one is still live after the mirror was left.
export function recordTracks() {
  const Original = window.MediaStreamTrackGenerator;
  window.__tracks = [];
  window.MediaStreamTrackGenerator = function (init) {
    const track = new Original(init);
    window.__tracks.push(track);
    return track;
  };
}

// In the page: the picture the <video> shows now, as its size, a count of sampled lit (not
// black) pixels and a checksum that changes with the picture.
export function videoPicture() {
  const video = document.querySelector("#screen > video");
  if (!video || video.videoWidth === 0) return { size: [0, 0], bright: 0, sum: 0 };
  const canvas = document.createElement("canvas");
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  g.drawImage(video, 0, 0);
  const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
  let bright = 0;
  let sum = 0;
  for (let i = 0; i < data.length; i += 4 * 31) {
    const v = data[i] + data[i + 1] + data[i + 2];
    if (v > 120) bright++;
    sum = (sum * 31 + v) % 1000000007;
  }
  return { size: [canvas.width, canvas.height], bright, sum };
}

// The size of a PNG file and how many of its sampled pixels are lit, decoded by the page.
export async function pngPicture(page, png) {
  assert.deepEqual([...png.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], "a PNG signature");
  const bright = await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    g.drawImage(bitmap, 0, 0);
    const data = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4 * 97) if (data[i] + data[i + 1] + data[i + 2] > 120) lit++;
    return lit;
  }, png.toString("base64"));
  return { size: [png.readUInt32BE(16), png.readUInt32BE(20)], bright };
}

// What is left of the picture after leaving the mirror: the tracks' states, and surfaces.
export const leftovers = (page) =>
  page.evaluate(() => ({
    tracks: window.__tracks.map((track) => track.readyState),
    surfaces: document.getElementById("screen").childElementCount,
  }));

// The tracks behind the picture now shown and its surfaces, for a page whose tracks were not
// recorded from its start (a mirror window opens with its session already starting).
export const shownTracks = (page) =>
  page.evaluate(() => ({
    tracks: (document.querySelector("#screen > video")?.srcObject?.getVideoTracks() ?? []).map((track) => track.readyState),
    surfaces: document.getElementById("screen").childElementCount,
  }));

// A click in each corner of the picture reaches the phone at that corner. The picture's
// corners are rounded (16 px), so the click goes 6 px in from both edges, just inside the arc;
// one CSS pixel is a few of the phone's. received() gives every message the phone got so far.
const INSET = 6;
export async function clickCorners(page, received, width, height) {
  const box = await page.locator("#screen").boundingBox();
  for (const [fx, fy] of [
    [0, 0],
    [1, 0],
    [0, 1],
    [1, 1],
  ]) {
    const from = (await received()).length;
    await page.mouse.click(box.x + (fx ? box.width - INSET : INSET), box.y + (fy ? box.height - INSET : INSET));
    const touches = await waitFor(
      async () => {
        const got = (await received()).slice(from).filter((msg) => msg.type === "touch");
        return got.length >= 2 && got;
      },
      { what: `a click at corner ${fx},${fy}` },
    );
    const inX = Math.round((INSET / box.width) * width);
    const inY = Math.round((INSET / box.height) * height);
    const want = [fx ? width - inX : inX, fy ? height - inY : inY];
    assert.deepEqual(touches.map((msg) => msg.action), [0, 1]);
    for (const msg of touches) {
      assert.deepEqual([msg.width, msg.height], [width, height]);
      assert.ok(Math.abs(msg.x - want[0]) <= 3 && Math.abs(msg.y - want[1]) <= 3, `corner ${want}: got ${msg.x},${msg.y}`);
    }
  }
}
