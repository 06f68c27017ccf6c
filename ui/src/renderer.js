// Decodes a session's H.264 stream with WebCodecs and draws it on the canvas.
import { codecFromConfig, KIND_CONFIG, KIND_FRAME, KIND_SIZE, parseChannelMessage } from "./video_codec.js";

// More queued chunks than this means the decoder cannot keep up: skip ahead to
// the next key frame instead of catching up.
const MAX_QUEUE = 30;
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

export class ScreenRenderer {
  static supported() {
    return typeof globalThis.VideoDecoder === "function" && typeof globalThis.EncodedVideoChunk === "function";
  }

  constructor(canvas, events) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
    this.width = 0;
    this.height = 0;
    this.decoder = null;
    this.codec = "";
    this.pendingConfig = null;
    this.waitingForKey = true;
    this.gotFrame = false;
    this.events = events;
    this.frames = 0;
    this.fpsSince = performance.now();
    this.fpsTimer = setInterval(() => this.reportFps(), FPS_PERIOD_MS);
    // While the hardware question is open, packets wait here instead of the decoder's queue.
    this.held = null;
    this.generation = 0;
    this.tornDown = false;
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
      this.canvas.width = width;
      this.canvas.height = height;
      this.events.onSize(width, height);
    } else if (msg.kind === KIND_CONFIG) {
      this.pendingConfig = msg.payload.slice();
      this.configure(codecFromConfig(this.pendingConfig));
      this.waitingForKey = true;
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
    const decoder = new VideoDecoder({
      output: (frame) => this.draw(frame),
      error: (error) => {
        console.error("Video decoder error:", error);
        if (this.decoder !== decoder) return;
        this.reset();
        this.events.onNeedKeyFrame();
      },
    });
    this.decoder = decoder;
    try {
      // No description: the stream stays Annex B, its SPS and PPS travel in-band.
      decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration });
    } catch (error) {
      console.error("Video decoder rejected its configuration:", error);
      this.reset();
      this.events.onNeedKeyFrame();
    }
  }

  decode(data, isKey, timestamp) {
    const configured = this.decoder?.state === "configured";
    if (!configured && this.held === null) return;
    if (this.waitingForKey) {
      if (!isKey) return;
      this.waitingForKey = false;
    }
    let bytes = data;
    if (this.pendingConfig) {
      bytes = new Uint8Array(this.pendingConfig.length + data.length);
      bytes.set(this.pendingConfig);
      bytes.set(data, this.pendingConfig.length);
      this.pendingConfig = null;
    }
    const queued = configured ? this.decoder.decodeQueueSize : this.held.length;
    if (queued > MAX_QUEUE) {
      this.waitingForKey = true;
      this.events.onNeedKeyFrame();
      return;
    }
    const chunk = { type: isKey ? "key" : "delta", timestamp, data: bytes };
    if (configured) this.submit(chunk);
    else this.held.push(chunk);
  }

  submit(chunk) {
    try {
      this.decoder.decode(new EncodedVideoChunk(chunk));
    } catch (error) {
      console.error("Video decoder refused a chunk:", error);
      this.reset();
      this.events.onNeedKeyFrame();
    }
  }

  draw(frame) {
    if (this.tornDown) {
      frame.close();
      return;
    }
    // The display size, not the coded size: a 1280-line stream may be coded as 1282.
    const width = frame.displayWidth;
    const height = frame.displayHeight;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    this.ctx.drawImage(frame, 0, 0, width, height);
    frame.close();
    this.frames++;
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
    this.waitingForKey = true;
  }

  teardown() {
    this.tornDown = true;
    clearInterval(this.fpsTimer);
    this.reset();
  }

  // The video at its own resolution, as PNG bytes.
  async snapshotPng() {
    const blob = this.gotFrame
      ? await new Promise((resolve) => this.canvas.toBlob(resolve, "image/png"))
      : null;
    if (!blob) throw "Nothing to capture yet";
    return new Uint8Array(await blob.arrayBuffer());
  }
}
