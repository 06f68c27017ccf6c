// Decodes a session's H.264 stream with WebCodecs and shows it inside the screen box: through
// a video track and a <video> element where the engine has MediaStreamTrackGenerator, else on
// a canvas. Drawing a frame on a 2D canvas costs 20-45 ms without a GPU; the track hands the
// frame to the compositor instead.
import { AnimationPresenter, DecodeGate, DROP, FLUSH, OVERLOAD, TrackPresenter } from "./presentation.js";
import { codecFromConfig, KIND_CONFIG, KIND_FRAME, KIND_SIZE, parseChannelMessage } from "./video_codec.js";

// A few frames' time (under four at 60 fps): once the oldest chunk in the decoder has waited this long
// for its picture, the decoder is behind, and waiting for the next key frame shows the phone's
// present sooner than catching up would.
export const MAX_DECODE_WAIT_MS = 60;
const FPS_PERIOD_MS = 1000;

// "prefer-hardware" makes configure fail outright where no hardware decoder
// exists, so it is asked for only where the decoder says it can be had.
const preferences = new Map(); // codec string -> Promise of the preference
function hardwarePreference(codec) {
  if (!preferences.has(codec)) {
    const config = { codec, optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" };
    preferences.set(
      codec,
      VideoDecoder.isConfigSupported(config).then(
        (answer) => (answer.supported ? "prefer-hardware" : "no-preference"),
        () => "no-preference",
      ),
    );
  }
  return preferences.get(codec);
}

// Frames go to a generated video track shown by a <video>; the element counts what it shows.
class TrackSurface {
  constructor(box, onPresented) {
    this.track = new MediaStreamTrackGenerator({ kind: "video" });
    this.writer = this.track.writable.getWriter();
    const video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.disablePictureInPicture = true;
    video.srcObject = new MediaStream([this.track]);
    this.element = video;
    box.append(video);
    this.presenter = new TrackPresenter((frame) => this.writer.write(frame));
    this.presented = 0;
    const count = (now, metadata) => {
      if (this.presenter.closed) return;
      const shown = metadata.presentedFrames - this.presented;
      this.presented = metadata.presentedFrames;
      if (shown > 0) onPresented(shown);
      video.requestVideoFrameCallback(count);
    };
    video.requestVideoFrameCallback(count);
    video.play().catch(() => {}); // autoplay covers it where play() is refused
  }

  present(frame) {
    this.presenter.present(frame);
  }

  get pictureSize() {
    return { width: this.element.videoWidth, height: this.element.videoHeight };
  }

  // What the element shows now, at the video's own resolution.
  capture() {
    const { width, height } = this.pictureSize;
    if (width === 0 || height === 0) return null;
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    canvas.getContext("2d", { alpha: false }).drawImage(this.element, 0, 0, width, height);
    return canvas;
  }

  close() {
    this.presenter.close();
    this.track.stop();
    this.writer.releaseLock();
    this.element.srcObject = null;
    this.element.remove();
  }
}

// Where there is no generated track: the newest frame is drawn in the next animation frame.
class CanvasSurface {
  constructor(box, onPresented) {
    const canvas = document.createElement("canvas");
    canvas.width = 0;
    canvas.height = 0;
    this.element = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
    box.append(canvas);
    this.presenter = new AnimationPresenter(
      (frame) => {
        // The display size, not the coded size: a 1280-line stream may be coded as 1282.
        const width = frame.displayWidth;
        const height = frame.displayHeight;
        if (canvas.width !== width || canvas.height !== height) {
          canvas.width = width;
          canvas.height = height;
        }
        this.ctx.drawImage(frame, 0, 0, width, height);
        onPresented(1);
      },
      (callback) => requestAnimationFrame(callback),
    );
  }

  present(frame) {
    this.presenter.present(frame);
  }

  get pictureSize() {
    return { width: this.element.width, height: this.element.height };
  }

  // The renderer asks only once a frame was presented.
  capture() {
    return this.element;
  }

  close() {
    this.presenter.close();
    this.element.remove();
  }
}

export class ScreenRenderer {
  static supported() {
    return typeof globalThis.VideoDecoder === "function" && typeof globalThis.EncodedVideoChunk === "function";
  }

  static presentsOnTrack() {
    return (
      typeof globalThis.MediaStreamTrackGenerator === "function" &&
      typeof globalThis.HTMLVideoElement?.prototype.requestVideoFrameCallback === "function"
    );
  }

  // box: the element the picture fills; the surface (a <video> or a <canvas>) goes inside.
  constructor(box, events) {
    this.box = box;
    this.events = events;
    this.surface = ScreenRenderer.presentsOnTrack()
      ? new TrackSurface(box, (count) => this.presented(count))
      : new CanvasSurface(box, (count) => this.presented(count));
    this.width = 0;
    this.height = 0;
    this.decoder = null;
    this.codec = "";
    this.pendingConfig = null;
    this.lastConfig = null; // the SPS and PPS a key frame needs after the backlog was dropped
    this.decoderConfig = null;
    // The chunks given to the decoder that have not come out as pictures yet, oldest first
    // (one picture per chunk: the phone sends no B-frames): whether each is a key frame, and
    // since when it counts as waiting.
    this.undecoded = [];
    this.gate = new DecodeGate(MAX_DECODE_WAIT_MS);
    this.gotFrame = false;
    this.frames = 0;
    this.fpsSince = performance.now();
    this.fpsTimer = setInterval(() => this.reportFps(), FPS_PERIOD_MS);
    // While the hardware question is open, chunks wait here instead of the decoder's queue.
    this.held = null;
    this.generation = 0;
    this.tornDown = false;
  }

  get waitingForKey() {
    return this.gate.waitingForKey;
  }

  handle(bytes) {
    if (this.tornDown) return;
    const msg = parseChannelMessage(bytes);
    if (!msg) return;
    if (msg.kind === KIND_SIZE) {
      const width = msg.high;
      const height = msg.low;
      if (width === this.width && height === this.height) return;
      this.width = width;
      this.height = height;
      this.events.onSize(width, height);
    } else if (msg.kind === KIND_CONFIG) {
      this.pendingConfig = msg.payload.slice();
      this.lastConfig = this.pendingConfig;
      this.configure(codecFromConfig(this.pendingConfig));
      this.gate.waitForKey();
    } else if (msg.kind === KIND_FRAME) {
      this.decode(msg.payload, msg.key, msg.value);
    }
  }

  configure(codec) {
    const ready = this.decoder?.state === "configured" || this.held !== null;
    if (ready && this.codec === codec) return;
    this.reset();
    this.codec = codec;
    const generation = this.generation;
    this.held = [];
    hardwarePreference(codec).then((preference) => {
      if (generation !== this.generation || this.tornDown) return;
      const held = this.held;
      this.held = null;
      this.createDecoder(codec, preference);
      for (const chunk of held) this.submit(chunk);
    });
  }

  createDecoder(codec, hardwareAcceleration) {
    this.undecoded = [];
    const decoder = new VideoDecoder({
      output: (frame) => {
        if (this.decoder === decoder) this.decoded();
        if (this.tornDown || this.decoder !== decoder) frame.close();
        else this.surface.present(frame);
      },
      error: (error) => {
        console.error("Video decoder error:", error);
        if (this.decoder !== decoder) return;
        this.reset();
        this.events.onNeedKeyFrame();
      },
    });
    this.decoder = decoder;
    // No description: the stream stays Annex B, its SPS and PPS travel in-band.
    this.decoderConfig = { codec, optimizeForLatency: true, hardwareAcceleration };
    try {
      decoder.configure(this.decoderConfig);
    } catch (error) {
      console.error("Video decoder rejected its configuration:", error);
      this.reset();
      this.events.onNeedKeyFrame();
    }
  }

  decode(data, isKey, timestamp) {
    const configured = this.decoder?.state === "configured";
    if (!configured && this.held === null) return;
    const since = configured ? this.undecoded.find((chunk) => chunk.since !== null)?.since : this.held[0]?.at;
    const waited = since === undefined ? 0 : performance.now() - since;
    const verdict = this.gate.admit(isKey, waited, this.events.canAskForKeyFrame());
    if (verdict === OVERLOAD) this.events.onNeedKeyFrame();
    if (verdict === OVERLOAD || verdict === DROP) return;
    if (verdict === FLUSH && !this.dropBacklog(configured)) return;
    let bytes = data;
    // The configuration goes in front of the first chunk decoded after it, not one dropped.
    if (this.pendingConfig) {
      bytes = new Uint8Array(this.pendingConfig.length + data.length);
      bytes.set(this.pendingConfig);
      bytes.set(data, this.pendingConfig.length);
      this.pendingConfig = null;
    }
    const chunk = { type: isKey ? "key" : "delta", timestamp, data: bytes, at: performance.now() };
    if (configured) this.submit(chunk);
    else this.held.push(chunk);
  }

  // Drops what waits to be decoded; the decoder starts again from the next key frame, with
  // the configuration in front of it. False when the decoder could not start again.
  dropBacklog(configured) {
    if (!configured) {
      this.held.length = 0;
    } else {
      try {
        this.decoder.reset();
        this.decoder.configure(this.decoderConfig);
        this.undecoded = [];
      } catch (error) {
        console.error("Video decoder could not start again:", error);
        this.reset();
        this.events.onNeedKeyFrame();
        return false;
      }
    }
    this.pendingConfig ??= this.lastConfig;
    return true;
  }

  submit(chunk) {
    try {
      this.decoder.decode(new EncodedVideoChunk(chunk));
      // A key frame may take long to decode (a large picture, a decoder starting anew): it and
      // what comes behind it count as waiting only from when its picture is out.
      const key = chunk.type === "key";
      const behindKey = key || this.undecoded.some((waiting) => waiting.key);
      this.undecoded.push({ key, since: behindKey ? null : chunk.at });
    } catch (error) {
      console.error("Video decoder refused a chunk:", error);
      this.reset();
      this.events.onNeedKeyFrame();
    }
  }

  decoded() {
    const done = this.undecoded.shift();
    if (!done?.key) return;
    const now = performance.now();
    for (const waiting of this.undecoded) {
      if (waiting.key) break;
      waiting.since = now;
    }
  }

  presented(count) {
    if (this.tornDown) return;
    this.frames += count;
    this.reportFps();
    if (!this.gotFrame) {
      this.gotFrame = true;
      this.events.onFirstFrame();
    }
  }

  reportFps() {
    const now = performance.now();
    const elapsed = now - this.fpsSince;
    if (elapsed < FPS_PERIOD_MS) return;
    this.events.onFps(Math.round((this.frames * 1000) / elapsed));
    this.frames = 0;
    this.fpsSince = now;
  }

  reset() {
    this.generation++;
    this.held = null;
    if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    this.decoder = null;
    this.codec = "";
    this.gate.waitForKey();
  }

  teardown() {
    if (this.tornDown) return;
    this.tornDown = true;
    clearInterval(this.fpsTimer);
    this.reset();
    this.surface.close();
  }

  // The picture as shown now, at the video's own resolution (not the on-screen size).
  capture() {
    return this.gotFrame ? this.surface.capture() : null;
  }

  async snapshotPng() {
    const canvas = this.capture();
    const blob = canvas ? await new Promise((resolve) => canvas.toBlob(resolve, "image/png")) : null;
    if (!blob) throw "Nothing to capture yet";
    return new Uint8Array(await blob.arrayBuffer());
  }
}
