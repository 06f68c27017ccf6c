// The mirror view's video renderer and input listeners, in Debian's Chromium with its real
// WebCodecs encoder and decoder and real pointer and keyboard events. The page's own modules
// are served from ui/src by a small local server (a secure context, as WebCodecs needs).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { scope, uiSrcDir } from "./support.mjs";

const TEST_TIMEOUT_MS = 180_000;

const HARNESS_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>mirror parts</title>
<style>
  body { margin: 0; height: 2000px; }
  #screen { position: absolute; left: 100px; top: 50px; width: 270px; height: 600px; display: block; touch-action: none; }
  #screen > video, #screen > canvas { display: block; width: 100%; height: 100%; object-fit: fill; pointer-events: none; }
  #field { position: absolute; left: 500px; top: 50px; }
</style></head>
<body><div id="screen" tabindex="0"></div><input id="field"></body></html>`;

// Helpers that run in the page: an H.264 stream from the browser's own encoder, cut the way
// the back end sends it (configuration first, then one packet per frame), and channel messages.
const HARNESS_MODULE = `
export const colour = (i) => [(i * 53) % 256, (i * 97 + 40) % 256, (i * 31 + 90) % 256];

export async function encode({ count, width = 320, height = 240, codec = "avc1.42e01f", keys = [0] }) {
  const chunks = [];
  let failure = null;
  const encoder = new VideoEncoder({
    output: (chunk) => {
      const bytes = new Uint8Array(chunk.byteLength);
      chunk.copyTo(bytes);
      chunks.push({ key: chunk.type === "key", bytes, timestamp: chunk.timestamp });
    },
    error: (error) => (failure = error),
  });
  encoder.configure({ codec, width, height, avc: { format: "annexb" }, bitrate: 1000000, framerate: 30 });
  const canvas = new OffscreenCanvas(width, height);
  const g = canvas.getContext("2d");
  for (let i = 0; i < count; i++) {
    g.fillStyle = "rgb(" + colour(i).join(",") + ")";
    g.fillRect(0, 0, width, height);
    const frame = new VideoFrame(canvas, { timestamp: i * 33333 });
    encoder.encode(frame, { keyFrame: keys.includes(i) });
    frame.close();
  }
  await encoder.flush();
  encoder.close();
  if (failure) throw failure;
  // The configuration (SPS and PPS) travels on its own, ahead of the first key frame.
  const units = splitUnits(chunks[0].bytes);
  const isConfig = (u) => u.type === 7 || u.type === 8;
  const config = concat(units.filter(isConfig).map((u) => u.bytes));
  chunks[0] = { ...chunks[0], bytes: concat(units.filter((u) => !isConfig(u)).map((u) => u.bytes)) };
  return { config, frames: chunks };
}

function splitUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 3 <= bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
      i += 2;
    }
  }
  return starts.map((start, n) => {
    const unit = bytes.subarray(start, n + 1 < starts.length ? starts[n + 1] : bytes.length);
    const header = unit[2] === 1 ? unit[3] : unit[4];
    return { type: header & 31, bytes: unit };
  });
}

export function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function message(kind, flags, high, low, payload = new Uint8Array(0)) {
  const out = new Uint8Array(10 + payload.length);
  const view = new DataView(out.buffer);
  out[0] = kind;
  out[1] = flags;
  view.setUint32(2, high);
  view.setUint32(6, low);
  out.set(payload, 10);
  return out;
}
export const sizeMsg = (w, h) => message(0, 0, w, h);
export const configMsg = (config) => message(1, 0, 0, 0, config);
export const frameMsg = (frame) => message(2, frame.key ? 1 : 0, 0, frame.timestamp, frame.bytes);

// Hands messages to the renderer as a live stream would: each once the decoder has given out
// the pictures of the ones before (a decoder that falls behind skips ahead by design).
export async function feed(renderer, messages) {
  for (const message of messages) {
    renderer.handle(message);
    for (let i = 0; i < 2000 && (renderer.held !== null || (renderer.decoder && renderer.undecoded.length > 0)); i++) {
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
  }
}

// Every configure and decode call of every decoder, and every frame decoded, recorded on the
// way through.
export const outputs = [];
export function spyOnDecoders() {
  const calls = [];
  const Original = VideoDecoder;
  window.VideoDecoder = class extends Original {
    constructor(init) {
      super({ ...init, output: (frame) => (outputs.push(frame), init.output(frame)) });
    }
  };
  const { configure, decode } = Original.prototype;
  Original.prototype.configure = function (config) {
    calls.push({ call: "configure", decoder: this, config });
    return configure.call(this, config);
  };
  Original.prototype.decode = function (chunk) {
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    calls.push({ call: "decode", decoder: this, type: chunk.type, timestamp: chunk.timestamp, bytes });
    return decode.call(this, chunk);
  };
  return calls;
}

export function newRenderer(ScreenRenderer, canvas) {
  const log = [];
  const renderer = new ScreenRenderer(canvas, {
    onSize: (w, h) => log.push(["size", w, h]),
    onNeedKeyFrame: () => log.push(["need key frame"]),
    canAskForKeyFrame: () => window.canAsk ?? true,
    onFirstFrame: () => log.push(["first frame"]),
    onFps: (fps) => log.push(["fps", fps]),
  });
  return { renderer, log };
}

// The middle of the picture as the renderer shows it now.
export function centrePixel(renderer) {
  const picture = renderer.capture();
  if (!picture) return [-1, -1, -1];
  const probe = document.createElement("canvas");
  probe.width = 1;
  probe.height = 1;
  const g = probe.getContext("2d", { willReadFrequently: true });
  g.drawImage(picture, picture.width >> 1, picture.height >> 1, 1, 1, 0, 0, 1, 1);
  return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
}

// A closed VideoFrame has no format: nothing decoded may stay open once it is shown or dropped.
export const openFrames = () => outputs.filter((frame) => frame.format !== null).length;

export const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);
`;

async function startServer(s) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    let body = null;
    let type = "text/javascript; charset=utf-8";
    if (url.pathname === "/") {
      body = HARNESS_PAGE;
      type = "text/html; charset=utf-8";
    } else if (url.pathname === "/harness.js") {
      body = HARNESS_MODULE;
    } else if (/^\/src\/[a-z_]+\.js$/.test(url.pathname)) {
      body = await readFile(path.join(uiSrcDir, path.basename(url.pathname)), "utf8").catch(() => null);
    }
    res.writeHead(body === null ? 404 : 200, { "Content-Type": type, "Cache-Control": "no-store" });
    res.end(body ?? "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  s.defer(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/`;
}

// surface "canvas": as in an engine without generated video tracks.
async function openHarness(t, { surface = "track" } = {}) {
  const s = scope(t);
  const url = await startServer(s);
  const { page } = await s.browser();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  s.defer(() => assert.deepEqual(pageErrors, [], "errors thrown in the page"));
  await page.setViewportSize({ width: 1000, height: 760 });
  await page.goto(url);
  await page.evaluate(async (surface) => {
    if (surface === "canvas") delete window.MediaStreamTrackGenerator;
    window.h = await import("/harness.js");
    window.calls = h.spyOnDecoders();
    ({ ScreenRenderer: window.ScreenRenderer } = await import("/src/renderer.js"));
    ({ codecFromConfig: window.codecFromConfig } = await import("/src/video_codec.js"));
  }, surface);
  return page;
}

for (const surface of ["track", "canvas"]) {
test(`the renderer decodes and shows a stream sent the back end's way (${surface})`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t, { surface });
  await page.evaluate(async () => {
    window.stream = await h.encode({ count: 10 });
    window.r = h.newRenderer(ScreenRenderer, document.getElementById("screen"));
    const { renderer } = r;
    renderer.handle(new Uint8Array(9)); // too short: ignored
    renderer.handle(h.message(7, 0, 1, 1)); // unknown kind: ignored
    renderer.handle(h.sizeMsg(320, 240));
    renderer.handle(Array.from(h.sizeMsg(320, 240))); // the same size, as a plain array
    await h.feed(renderer, [h.configMsg(stream.config), ...stream.frames.map(h.frameMsg)]);
  });
  await page.waitForFunction(() => h.near(h.centrePixel(r.renderer), h.colour(9)));
  const result = await page.evaluate(async () => {
    const hardware = await VideoDecoder.isConfigSupported({
      codec: codecFromConfig(stream.config),
      optimizeForLatency: true,
      hardwareAcceleration: "prefer-hardware",
    });
    const configures = calls.filter((c) => c.call === "configure");
    const decodes = calls.filter((c) => c.call === "decode");
    const first = decodes[0].bytes;
    return {
      log: r.log.filter(([what]) => what !== "fps"),
      codec: r.renderer.codec,
      wantCodec: codecFromConfig(stream.config),
      configs: configures.map((c) => c.config),
      wantPreference: hardware.supported ? "prefer-hardware" : "no-preference",
      types: decodes.map((c) => c.type),
      timestamps: decodes.map((c) => c.timestamp),
      wantTimestamps: stream.frames.map((f) => f.timestamp),
      firstStartsWithConfig: h.concat([stream.config, stream.frames[0].bytes]).every((b, i) => first[i] === b),
      firstLength: first.length - stream.config.length - stream.frames[0].bytes.length,
      secondUnprefixed: decodes[1].bytes.length === stream.frames[1].bytes.length,
      element: r.renderer.box.firstElementChild?.tagName,
      bitmap: [r.renderer.surface.pictureSize.width, r.renderer.surface.pictureSize.height],
      size: [r.renderer.width, r.renderer.height],
    };
  });
  assert.deepEqual(result.log, [["size", 320, 240], ["first frame"]]);
  assert.match(result.codec, /^avc1\.[0-9a-f]{6}$/);
  assert.equal(result.codec, result.wantCodec);
  // Without a hardware decoder "prefer-hardware" would fail; the check picks what works.
  assert.deepEqual(result.configs, [
    { codec: result.wantCodec, optimizeForLatency: true, hardwareAcceleration: result.wantPreference },
  ]);
  assert.deepEqual(result.types, ["key", ...Array(9).fill("delta")]);
  assert.deepEqual(result.timestamps, result.wantTimestamps);
  assert.ok(result.firstStartsWithConfig, "the configuration goes in front of the first key frame");
  assert.equal(result.firstLength, 0);
  assert.ok(result.secondUnprefixed, "and only in front of it");
  assert.equal(result.element, surface === "track" ? "VIDEO" : "CANVAS");
  assert.deepEqual(result.bitmap, [320, 240]);
  assert.deepEqual(result.size, [320, 240]);

  // A still screen reports 0 fps within about a second of the last frame.
  await page.waitForFunction(() => r.log.some(([what, fps]) => what === "fps" && fps === 0));
  assert.ok(await page.evaluate(() => r.log.filter(([w]) => w === "fps").every(([, fps]) => Number.isInteger(fps) && fps >= 0)));

  // The screenshot is the video at its own size.
  const png = await page.evaluate(async () => {
    const bytes = await r.renderer.snapshotPng();
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    return { signature: [...bytes.slice(0, 8)], size: [bitmap.width, bitmap.height] };
  });
  assert.deepEqual(png, { signature: [137, 80, 78, 71, 13, 10, 26, 10], size: [320, 240] });

  // Torn down: the decoder is closed, the track ended, the surface gone, every frame closed,
  // and late messages reach nothing.
  const after = await page.evaluate(async () => {
    const decoder = r.renderer.decoder;
    const track = r.renderer.surface.track;
    const logged = r.log.length;
    r.renderer.teardown();
    r.renderer.handle(h.sizeMsg(640, 480));
    r.renderer.handle(h.configMsg(stream.config));
    r.renderer.handle(h.frameMsg(stream.frames[0]));
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {
      state: decoder.state,
      decoder: r.renderer.decoder,
      logged: r.log.length - logged,
      track: track?.readyState ?? "none",
      surfaces: document.getElementById("screen").childElementCount,
      decoded: h.outputs.length,
      open: h.openFrames(),
    };
  });
  assert.deepEqual(after, {
    state: "closed",
    decoder: null,
    logged: 0,
    track: surface === "track" ? "ended" : "none",
    surfaces: 0,
    decoded: 10,
    open: 0,
  });
});
}

test("the renderer waits for key frames and keeps or replaces its decoder by codec", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t);
  const result = await page.evaluate(async () => {
    const stream = await h.encode({ count: 8, keys: [0, 5] });
    const other = await h.encode({ count: 2, codec: "avc1.4d401f" });
    const { renderer, log } = h.newRenderer(ScreenRenderer, document.getElementById("screen"));
    const decodes = () => calls.filter((c) => c.call === "decode").map((c) => [c.type, c.timestamp, c.bytes.length]);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    const waitFor = async (what) => {
      for (let i = 0; i < 2000 && !what(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
      return what();
    };
    const out = {};
    const [k0, d1, d2, d3, d4, k5, d6] = stream.frames;

    renderer.handle(h.sizeMsg(320, 240));
    renderer.handle(h.configMsg(stream.config));
    renderer.handle(h.frameMsg(d1)); // before any key frame: dropped
    renderer.handle(h.frameMsg(k0));
    renderer.handle(h.frameMsg(d1));
    renderer.handle(h.frameMsg(d2));
    out.ready = await waitFor(() => renderer.decoder?.state === "configured" && decodes().length === 3);
    await waitFor(() => renderer.undecoded.length === 0); // caught up: nothing is skipped
    out.first = decodes();
    out.firstLengths = [stream.config.length + k0.bytes.length, d1.bytes.length, d2.bytes.length];

    // The same configuration again: same decoder, but only from the next key frame on,
    // with the configuration in front of it.
    const decoder = renderer.decoder;
    renderer.handle(h.configMsg(stream.config));
    renderer.handle(h.frameMsg(d3));
    renderer.handle(h.frameMsg(d4));
    renderer.handle(h.frameMsg(k5));
    renderer.handle(h.frameMsg(d6));
    await settle();
    out.kept = renderer.decoder === decoder;
    out.again = decodes().slice(3);
    out.againLengths = [stream.config.length + k5.bytes.length, d6.bytes.length];

    // Another profile: another codec string, another decoder.
    renderer.handle(h.configMsg(other.config));
    out.otherCodec = [renderer.codec, codecFromConfig(other.config)];
    renderer.handle(h.frameMsg(other.frames[0]));
    out.replaced = await waitFor(() => renderer.decoder !== null && renderer.decoder !== decoder);
    out.oldState = decoder.state;
    await waitFor(() => h.near(h.centrePixel(renderer), h.colour(0)));
    out.configs = calls.filter((c) => c.call === "configure").map((c) => c.config.codec);
    out.log = log.filter(([what]) => what !== "fps");
    renderer.teardown();
    return out;
  });
  assert.equal(result.ready, true);
  assert.deepEqual(result.first.map(([type, ts, len]) => [type, ts, len]), [
    ["key", 0, result.firstLengths[0]],
    ["delta", 33333, result.firstLengths[1]],
    ["delta", 66666, result.firstLengths[2]],
  ]);
  assert.equal(result.kept, true);
  assert.deepEqual(result.again, [
    ["key", 166665, result.againLengths[0]],
    ["delta", 199998, result.againLengths[1]],
  ]);
  assert.notEqual(result.otherCodec[0], result.configs[0]);
  assert.equal(result.otherCodec[0], result.otherCodec[1]);
  assert.equal(result.replaced, true);
  assert.equal(result.oldState, "closed");
  assert.equal(result.configs.length, 2);
  assert.deepEqual(result.log, [["size", 320, 240], ["first frame"]]);
});

test("a decoder that falls behind or fails skips to a key frame and asks for one", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t);
  const result = await page.evaluate(async () => {
    const stream = await h.encode({ count: 60, keys: [0] });
    // The encoder may add key frames of its own; the overload needs forty plain deltas.
    const deltas = stream.frames.filter((frame) => !frame.key).slice(0, 40);
    const { renderer, log } = h.newRenderer(ScreenRenderer, document.getElementById("screen"));
    const waitFor = async (what) => {
      for (let i = 0; i < 2000 && !what(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
      return what();
    };
    const decodes = () => calls.filter((c) => c.call === "decode");
    const needs = () => log.filter(([what]) => what === "need key frame").length;
    const out = {};

    renderer.handle(h.sizeMsg(320, 240));
    renderer.handle(h.configMsg(stream.config));
    renderer.handle(h.frameMsg(stream.frames[0]));
    await waitFor(() => renderer.gotFrame);

    // The decoder's clock is moved on while three deltas wait for their pictures: from then on
    // it is behind, and the next deltas are dropped, each asking for a key frame.
    const realNow = performance.now.bind(performance);
    let skew = 0;
    performance.now = () => realNow() + skew;
    out.bound = (await import("/src/renderer.js")).MAX_DECODE_WAIT_MS;
    const resets = [];
    const reset = renderer.decoder.reset;
    renderer.decoder.reset = function () {
      resets.push(this.decodeQueueSize);
      return reset.call(this);
    };
    for (const frame of deltas.slice(0, 3)) renderer.handle(h.frameMsg(frame));
    skew = out.bound;
    for (const frame of deltas.slice(3)) renderer.handle(h.frameMsg(frame));
    out.deltas = deltas.length;
    out.queued = decodes().length - 1;
    out.needs = needs();
    out.waiting = renderer.waitingForKey;
    // A key frame that arrives while the decoder is still behind goes ahead of the backlog,
    // which the decoder drops; the configuration goes in front of it again.
    renderer.handle(h.frameMsg(stream.frames[0]));
    out.resumed = decodes().at(-1).type;
    out.resumedLength = decodes().at(-1).bytes.length - stream.config.length - stream.frames[0].bytes.length;
    out.resets = resets.length;
    out.keptDecoder = renderer.decoder?.state;

    // Undecodable bytes: the decoder fails, is dropped, and a key frame is asked for.
    await waitFor(() => renderer.undecoded.length === 0);
    const junk = new Uint8Array(3000).map((_, i) => (i * 7919) % 251);
    junk.set([0, 0, 0, 1, 0x65]);
    renderer.handle(h.frameMsg({ key: true, timestamp: 1, bytes: junk }));
    out.reset = await waitFor(() => renderer.decoder === null);
    out.needsAfterError = needs() - out.needs;
    out.codec = renderer.codec;
    const before = decodes().length;
    renderer.handle(h.frameMsg(stream.frames[0]));
    out.droppedWithoutDecoder = decodes().length === before;

    // The next configuration brings a decoder back.
    renderer.handle(h.configMsg(stream.config));
    renderer.handle(h.frameMsg(stream.frames[0]));
    out.back = await waitFor(() => renderer.decoder?.state === "configured" && decodes().length === before + 1);

    // Behind when the phone may not be asked for a key frame (asked a moment ago, or view
    // only): the decoder keeps up as best it can instead of freezing the picture.
    window.canAsk = false;
    const needsBefore = needs();
    renderer.handle(h.frameMsg(deltas[0]));
    skew += out.bound;
    renderer.handle(h.frameMsg(deltas[1]));
    renderer.handle(h.frameMsg(deltas[2]));
    out.keptUp = decodes().length - before - 1;
    out.askedWhileUnable = needs() - needsBefore;
    renderer.teardown();
    return out;
  });
  assert.equal(result.deltas, 40);
  assert.equal(result.queued, 3, "deltas sent to the decoder");
  // Every chunk dropped while behind asks for a key frame (the mirror view sends at most one
  // request a second).
  assert.equal(result.needs, result.deltas - 3);
  assert.equal(result.waiting, true);
  assert.equal(result.resumed, "key");
  assert.equal(result.resumedLength, 0);
  assert.equal(result.resets, 1);
  assert.equal(result.keptDecoder, "configured");
  assert.equal(result.reset, true);
  assert.equal(result.needsAfterError, 1);
  assert.equal(result.codec, "");
  assert.equal(result.droppedWithoutDecoder, true);
  assert.equal(result.back, true);
  assert.equal(result.keptUp, 3);
  assert.equal(result.askedWhileUnable, 0);
});

test("a frame of another display size resizes the bitmap, not the video size", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t);
  const result = await page.evaluate(async () => {
    const stream = await h.encode({ count: 1, width: 320, height: 240 });
    const { renderer, log } = h.newRenderer(ScreenRenderer, document.getElementById("screen"));
    renderer.handle(h.sizeMsg(100, 50));
    const picture = () => [renderer.surface.pictureSize.width, renderer.surface.pictureSize.height];
    const sized = picture();
    renderer.handle(h.configMsg(stream.config));
    renderer.handle(h.frameMsg(stream.frames[0]));
    for (let i = 0; i < 2000 && !renderer.gotFrame; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    const out = {
      sized,
      bitmap: picture(),
      video: [renderer.width, renderer.height],
      log: log.filter(([what]) => what !== "fps"),
    };
    renderer.teardown();
    return out;
  });
  assert.deepEqual(result, {
    sized: [0, 0],
    bitmap: [320, 240],
    video: [100, 50],
    log: [["size", 100, 50], ["first frame"]],
  });
});

// Input: the canvas sits at (100, 50) and is 270 x 600 CSS pixels, showing a 1080 x 2400 video.
async function attach(page, { width = 1080, height = 2400 } = {}) {
  await page.evaluate(
    async ([width, height]) => {
      const { attachInput } = await import("/src/input.js");
      window.sent = [];
      window.active = true;
      window.size = { width, height };
      window.detach = attachInput(
        document.getElementById("screen"),
        () => window.size,
        (msg) => window.sent.push(msg),
        () => window.active,
      );
    },
    [width, height],
  );
}

const takeSent = (page) => page.evaluate(() => window.sent.splice(0));
const touch = (action, x, y) => ({
  type: "touch",
  action,
  pointerId: -1,
  x,
  y,
  width: 1080,
  height: 2400,
  pressure: action === 1 ? 0 : 1,
  actionButton: action === 2 ? 0 : 1,
  buttons: action === 1 ? 0 : 1,
});
const key = (action, keycode, metaState = 0, repeat = 0) => ({ type: "key", action, keycode, repeat, metaState });

test("mouse presses, drags and the wheel become touches, back, home and scrolls", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t);

  // A bare press, without the browser's own focusing that a real click brings.
  const pressFocuses = () =>
    page.evaluate(() => {
      document.activeElement.blur();
      const canvas = document.getElementById("screen");
      const options = { bubbles: true, cancelable: true, pointerId: 1, pointerType: "mouse", clientX: 200, clientY: 200 };
      canvas.dispatchEvent(new PointerEvent("pointerdown", { ...options, button: 0, buttons: 1 }));
      canvas.dispatchEvent(new PointerEvent("pointerup", { ...options, button: 0, buttons: 0 }));
      return document.activeElement === canvas;
    });

  // Before the video size is known a press does nothing, not even take the focus.
  await attach(page, { width: 0, height: 0 });
  await page.mouse.click(235, 350);
  await page.mouse.wheel(0, 100);
  assert.equal(await pressFocuses(), false);
  assert.deepEqual(await takeSent(page), []);
  await page.evaluate(() => window.detach());
  // That wheel was left to the page, which scrolled (smoothly, so wait for its end).
  await page.waitForFunction(
    () => new Promise((resolve) => {
      const y = window.scrollY;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(y > 0 && window.scrollY === y)));
    }),
  );
  await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));

  await attach(page);
  assert.equal(await pressFocuses(), true);
  assert.deepEqual(await takeSent(page), [touch(0, 400, 600), touch(1, 400, 600)]);
  const cases = [
    {
      name: "click in the centre",
      act: () => page.mouse.click(235, 350),
      want: [touch(0, 540, 1200), touch(1, 540, 1200)],
    },
    {
      name: "click at the top left corner",
      act: () => page.mouse.click(100, 50),
      want: [touch(0, 0, 0), touch(1, 0, 0)],
    },
    {
      name: "right click",
      act: () => page.mouse.click(200, 200, { button: "right" }),
      want: [
        { type: "backOrScreenOn", action: 0 },
        { type: "backOrScreenOn", action: 1 },
      ],
    },
    {
      name: "middle click",
      act: () => page.mouse.click(200, 200, { button: "middle" }),
      want: [key(0, 3), key(1, 3)],
    },
    {
      name: "wheel 100 px down",
      act: async () => {
        await page.mouse.move(235, 350);
        await page.mouse.wheel(0, 100);
      },
      want: [{ type: "scroll", x: 540, y: 1200, width: 1080, height: 2400, hscroll: 0, vscroll: -1, buttons: 0 }],
    },
  ];
  for (const { name, act, want } of cases) {
    await act();
    await page.waitForFunction((n) => window.sent.length >= n, want.length);
    assert.deepEqual(await takeSent(page), want, name);
  }
  assert.equal(await page.evaluate(() => window.scrollY), 0, "the wheel does not scroll the page");
  const menu = await page.evaluate(() => {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById("screen").dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(menu, true, "no context menu");

  // A drag that leaves the canvas keeps sending moves, clamped, and its release.
  await page.mouse.move(235, 350);
  await page.mouse.down();
  await page.mouse.move(300, 500);
  await page.waitForFunction(() => window.sent.length >= 2);
  await page.mouse.move(900, 700);
  await page.waitForFunction(() => window.sent.length >= 3);
  await page.mouse.up();
  await page.waitForFunction(() => window.sent.length >= 4);
  assert.deepEqual(await takeSent(page), [
    touch(0, 540, 1200),
    touch(2, 800, 1800),
    touch(2, 1079, 2399),
    touch(1, 1079, 2399),
  ]);

  // Many moves within one frame give one move, the last; the release sends it first.
  // Another button's press and release during the drag do not end it.
  const burst = await page.evaluate(() => {
    const canvas = document.getElementById("screen");
    const fire = (type, x, y, button, buttons) =>
      canvas.dispatchEvent(
        new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, pointerType: "mouse", clientX: x, clientY: y, button, buttons }),
      );
    fire("pointerdown", 100, 50, 0, 1);
    for (let x = 101; x <= 160; x++) fire("pointermove", x, 100, -1, 1);
    fire("pointerup", 170, 110, 2, 1); // a right button let go
    fire("pointerup", 180, 120, 0, 0);
    return window.sent.splice(0);
  });
  assert.deepEqual(burst, [touch(0, 0, 0), touch(2, 240, 200), touch(1, 320, 280)]);

  // Detached: nothing more is sent.
  await page.evaluate(() => window.detach());
  await page.mouse.click(235, 350);
  await page.mouse.click(235, 350, { button: "right" });
  await page.keyboard.press("a");
  assert.deepEqual(await takeSent(page), []);
});

test("keys become text or key messages, and pastes set the phone's clipboard", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t);
  await attach(page);
  await page.focus("#screen");
  const cases = [
    { name: "a", act: () => page.keyboard.press("a"), want: [{ type: "text", text: "a" }] },
    { name: "Shift+A", act: () => page.keyboard.press("Shift+A"), want: [{ type: "text", text: "A" }] },
    { name: "Control+a", act: () => page.keyboard.press("Control+a"), want: [key(0, 29, 12288), key(1, 29, 12288)] },
    {
      name: "Control+Shift+a",
      act: () => page.keyboard.press("Control+Shift+KeyA"),
      want: [key(0, 29, 12353), key(1, 29, 12353)],
    },
    { name: "Enter", act: () => page.keyboard.press("Enter"), want: [key(0, 66), key(1, 66)] },
    {
      name: "held Backspace",
      act: async () => {
        await page.keyboard.down("Backspace");
        await page.keyboard.down("Backspace");
        await page.keyboard.down("Backspace");
        await page.keyboard.up("Backspace");
      },
      want: [key(0, 67), key(0, 67, 0, 1), key(0, 67, 0, 1), key(1, 67)],
    },
    { name: "Meta+a", act: () => page.keyboard.press("Meta+a"), want: [] },
    { name: "Shift alone", act: () => page.keyboard.press("Shift"), want: [] },
  ];
  for (const { name, act, want } of cases) {
    await act();
    // A marker key closes each case, so an empty case is known to be over.
    await page.keyboard.press("F1");
    await page.waitForFunction(() => window.sent.some((m) => m.keycode === 131 && m.action === 1));
    const sent = (await takeSent(page)).filter((m) => m.keycode !== 131);
    assert.deepEqual(sent, want, name);
  }

  // Typing into a field of the page, or after the session changed, sends nothing.
  await page.focus("#field");
  await page.keyboard.type("hi");
  assert.equal(await page.inputValue("#field"), "hi");
  await page.focus("#screen");
  await page.evaluate(() => (window.active = false));
  await page.keyboard.press("b");
  await page.evaluate(() => (window.active = true));
  await page.keyboard.press("c");
  await page.waitForFunction(() => window.sent.length >= 1);
  assert.deepEqual(await takeSent(page), [{ type: "text", text: "c" }]);

  // Pastes: numbered from 1 per attachment; empty ones and pastes into fields send nothing.
  const paste = (text, target = "screen") =>
    page.evaluate(
      ([text, target]) => {
        const data = new DataTransfer();
        if (text !== null) data.setData("text/plain", text);
        const event = new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: data });
        document.getElementById(target).dispatchEvent(event);
        return event.defaultPrevented;
      },
      [text, target],
    );
  assert.equal(await paste("first"), true);
  assert.equal(await paste(""), false);
  assert.equal(await paste(null), false);
  assert.equal(await paste("in a field", "field"), false);
  assert.equal(await paste("zweite Zeile\nü"), true);
  assert.deepEqual(await takeSent(page), [
    { type: "setClipboard", sequence: 1, text: "first", paste: true },
    { type: "setClipboard", sequence: 2, text: "zweite Zeile\nü", paste: true },
  ]);
  await page.evaluate(() => window.detach());
  await attach(page);
  assert.equal(await paste("again"), true);
  assert.deepEqual(await takeSent(page), [{ type: "setClipboard", sequence: 1, text: "again", paste: true }]);
});

test("Ctrl+Shift+V raises the paste event instead of going to the phone as a key", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const page = await openHarness(t);
  await attach(page);
  await page.focus("#screen");
  await page.evaluate(() => {
    window.pastes = 0;
    window.addEventListener("paste", () => window.pastes++, true);
  });
  await page.keyboard.press("Control+Shift+KeyV");
  await page.waitForFunction(() => window.pastes === 1);
  await page.keyboard.press("F1");
  await page.waitForFunction(() => window.sent.length >= 2);
  assert.deepEqual(await takeSent(page), [key(0, 131), key(1, 131)]);
});
