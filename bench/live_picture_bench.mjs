// Measures the live picture. The phone simulator replays a prepared H.264 clip at 60 fps (so
// no encoder competes for the two cores) and the mirror page shows it: in the real window (Qt
// WebEngine under Xvfb, driven over its debugging port) and in headless Chromium against
// `talvio --serve`, at 720×1600 and 1080×2400. Beside it, in the same engine, run and clip:
// the engine's limit, a minimal page that only decodes and writes each frame to a generated
// track shown by a <video>. Prints figures; asserts nothing.
//
// Method:
// - Sent: the simulated phone writes the wall-clock time of its stream origin
//   (phone-<serial>/stream-origin.json); a frame left the phone at origin + its presentation
//   time, which the page hands to the decoder as the frame's timestamp.
// - Presented: requestVideoFrameCallback on the <video>: presentationTime (the page's clock,
//   made wall-clock time with performance.timeOrigin) and mediaTime (the frame's timestamp,
//   so the phone's presentation time of the frame shown).
// - Frames presented per second: the video's presentedFrames over the measuring window.
// - CPU: user and system time of Talvio's process and of the web view's processes over the
//   window, in cores.
// - Stall: the page's main thread is kept busy for 2 s, then: the time from its end until a
//   frame is presented less than 25 ms after the phone sent it.
// - Key-frame requests: resetVideo messages the phone received while measuring.
// - While a file is sent (BENCH_COPY_MB, default 512; 0 skips it): a sparse file of that size
//   goes to the phone through "Send files…" while the picture is measured again; beside the
//   figures without the copy: the copy's speed and the most memory (resident set) Talvio's process
//   and the web view's processes held during it, against before it.
//
// Usage: node bench/live_picture_bench.mjs [seconds]   (env TALVIO_BIN, TALVIO_SIM_ADB)
import { execFile, spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rename, rm, truncate, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import {
  freePort,
  launchBrowser,
  pidsNaming,
  START_DEADLINE_MS,
  STOP_DEADLINE_MS,
  talvioBin,
  waitFor,
} from "../tests/e2e/support.mjs";
import { clickClosing } from "../tests/e2e/real_window.mjs";
import { chromium } from "../ui/node_modules/playwright-core/index.mjs";

const run = promisify(execFile);
const simAdb = process.env.TALVIO_SIM_ADB || path.resolve(talvioBin, "..", "phone-sim", "adb");
const clipDir = path.resolve(talvioBin, "..", "bench-clips");
const MEASURE_S = Number(process.argv[2] ?? 10);
const WARMUP_S = 3;
const STALL_MS = 2000;
const RECOVERED_MS = 25;
const FPS = 60;
const SERIAL = "SIMBENCH1";
const SETTINGS = { audio: false, maxSize: 0, maxFps: FPS, bitRate: 8000000 };
// BENCH_SIZES=720x1600 and BENCH_ENGINES=qt|chromium narrow a run down.
const SIZES = (process.env.BENCH_SIZES ?? "720x1600,1080x2400").split(",").map((size) => size.split("x").map(Number));
const ENGINES = (process.env.BENCH_ENGINES ?? "qt,chromium").split(",");
const TICKS_PER_S = 100;
const COPY_MB = Number(process.env.BENCH_COPY_MB ?? 512);

const cleanups = [];
const defer = (task) => cleanups.push(task);
async function cleanup() {
  for (const task of cleanups.splice(0).reverse()) {
    try {
      await task();
    } catch (error) {
      console.error("cleanup:", error.message);
    }
  }
}

function startChild(command, args, options) {
  const child = spawn(command, args, { ...options, detached: true });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const killGroup = () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // gone
    }
  };
  process.once("exit", killGroup);
  defer(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const timer = setTimeout(killGroup, STOP_DEADLINE_MS);
    await exited;
    clearTimeout(timer);
    killGroup();
  });
  return { child, exited };
}

// A clip of moving test pictures, made once per size and kept beside the build: one key
// frame per loop, like a phone's encoder between resets.
async function clip(width, height) {
  const file = path.join(clipDir, `${width}x${height}-${FPS}.h264`);
  if (existsSync(file)) return file;
  await mkdir(clipDir, { recursive: true });
  const seconds = 6;
  const partial = `${file}.partial`;
  await run("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=${FPS}`,
    "-frames:v", String(seconds * FPS),
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
    "-b:v", "8M", "-maxrate", "8M", "-bufsize", "2M",
    "-x264-params", `keyint=${seconds * FPS}:min-keyint=${seconds * FPS}:scenecut=0`,
    "-f", "h264", partial,
  ]);
  await rename(partial, file);
  return file;
}

// `serials`: the phones, each replaying the same clip.
async function simulator(width, height, serials = [SERIAL]) {
  const root = await mkdtemp(path.join(tmpdir(), "talvio-bench-picture-"));
  defer(() => rm(root, { recursive: true, force: true }));
  const sim = path.join(root, "sim");
  const resources = path.join(root, "resources");
  const home = path.join(root, "home");
  await mkdir(sim);
  await mkdir(resources);
  await mkdir(path.join(home, "runtime"), { recursive: true, mode: 0o700 });
  const replay = { clip: await clip(width, height), fps: FPS };
  const phones = serials.map((serial, i) => ({ serial, model: `Bench Sim Phone ${i + 1}`, screen: { width, height }, replay }));
  await writeFile(path.join(sim, "scenario.json"), JSON.stringify({ phones }));
  await writeFile(path.join(resources, "scrcpy-server"), "a stand-in server file for the phone simulator\n");
  const env = { ADB: simAdb, TALVIO_SIM_DIR: sim };
  defer(() => run(simAdb, ["kill-server"], { env: { ...process.env, ...env }, timeout: STOP_DEADLINE_MS }).catch(() => {}));
  const phoneDir = path.join(sim, `phone-${SERIAL}`);
  const origin = async () =>
    waitFor(async () => JSON.parse(await readFile(path.join(phoneDir, "stream-origin.json"), "utf8")).epochUs, {
      what: "the phone's stream origin",
    });
  const keyRequests = async () =>
    (await readFile(path.join(phoneDir, "control.jsonl"), "utf8").catch(() => ""))
      .split("\n")
      .filter((line) => line.includes('"resetVideo"')).length;
  return { root, sim, resources, home, env, origin, keyRequests };
}

// CPU ticks (user + system) of processes, by /proc.
function ticks(pids) {
  let sum = 0;
  for (const pid of pids) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      sum += Number(fields[11]) + Number(fields[12]);
    } catch {
      // exited
    }
  }
  return sum;
}

function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = Number(readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1].split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // exited
    }
  }
  const out = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      out.push(child);
      walk(child);
    }
  };
  walk(root);
  return out;
}

// In the page, before it loads: remember the page's own start_session call, whose options the
// minimal page reuses, and when each video packet reached the page's script (by its
// presentation time), on every bridge connection.
function rememberStart() {
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && data.includes('"start_session"')) window.__startCall = JSON.parse(data);
    return send.call(this, data);
  };
  const arrivals = new Map();
  window.__arrivals = arrivals;
  const Original = window.WebSocket;
  window.WebSocket = class extends Original {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 14) return;
        const view = new DataView(event.data);
        if (view.getUint8(4) === 2) arrivals.set(view.getUint32(6) * 2 ** 32 + view.getUint32(10), performance.now());
      });
    }
  };
}

// In the page: every presentation of the <video> matched by the selector.
function attachProbe(selector) {
  const video = document.querySelector(selector);
  const samples = [];
  window.__samples = samples;
  const onFrame = (now, metadata) => {
    samples.push([metadata.presentationTime, metadata.mediaTime, metadata.presentedFrames]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  const box = video.getBoundingClientRect();
  return { timeOrigin: performance.timeOrigin, width: box.width, height: box.height };
}

// In the page: the engine's limit. Its own bridge connection starts the session the page
// started, then decodes and writes every frame to a generated track, nothing else.
async function startMinimal({ call, width, height }) {
  const params = new URLSearchParams(location.hash.slice(1));
  const host = params.get("bridge") ?? location.host;
  const ws = new WebSocket(`ws://${host}/bridge?secret=${params.get("secret")}`);
  ws.binaryType = "arraybuffer";
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the bridge refused the minimal page"));
  });
  const video = document.createElement("video");
  video.id = "limit-video";
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  Object.assign(video.style, { position: "fixed", left: "0", top: "0", width: `${width}px`, height: `${height}px`, zIndex: "1000" });
  const track = new MediaStreamTrackGenerator({ kind: "video" });
  const writer = track.writable.getWriter();
  video.srcObject = new MediaStream([track]);
  document.body.append(video);
  video.play().catch(() => {});
  let decoder = null;
  let config = null;
  const hex = (b) => b.toString(16).padStart(2, "0");
  ws.onmessage = (event) => {
    if (typeof event.data === "string") return;
    const bytes = new Uint8Array(event.data, 4);
    const view = new DataView(event.data, 4);
    const payload = bytes.subarray(10);
    if (bytes[0] === 1) {
      config = payload.slice();
      const sps = config.findIndex((b, i) => i >= 3 && config[i - 1] === 1 && config[i - 2] === 0 && (b & 31) === 7);
      const codec = `avc1.${hex(config[sps + 1])}${hex(config[sps + 2])}${hex(config[sps + 3])}`;
      decoder?.close();
      decoder = new VideoDecoder({ output: (frame) => writer.write(frame).catch(() => frame.close()), error: console.error });
      decoder.configure({ codec, optimizeForLatency: true });
    } else if (bytes[0] === 2 && decoder?.state === "configured") {
      const key = (bytes[1] & 1) === 1;
      let data = payload;
      if (config && key) {
        data = new Uint8Array(config.length + payload.length);
        data.set(config);
        data.set(payload, config.length);
        config = null;
      }
      const timestamp = view.getUint32(2) * 2 ** 32 + view.getUint32(6);
      decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp, data }));
    }
  };
  ws.send(JSON.stringify({ ...call, id: 1 }));
  window.__stopMinimal = async () => {
    const stopped = new Promise((resolve) =>
      ws.addEventListener("message", (e) => typeof e.data === "string" && JSON.parse(e.data).id === 2 && resolve()),
    );
    ws.send(JSON.stringify({ id: 2, cmd: "stop_session", args: { serial: call.args.serial } }));
    await stopped;
    ws.close();
    decoder?.close();
    track.stop();
    video.remove();
  };
}

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return sorted.length ? { p50: at(0.5), p90: at(0.9), p99: at(0.99) } : { p50: NaN, p90: NaN, p99: NaN };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Presentations of the probed <video> between two moments of the page's clock, with the time
// from the phone to the screen of each.
async function presentations(page, from, to, probe, originUs) {
  const samples = await page.evaluate(
    ([from, to]) =>
      window.__samples
        .filter(([at]) => at >= from && at < to)
        .map(([at, media, count]) => [at, media, count, window.__arrivals.get(Math.round(media * 1e6)) ?? NaN]),
    [from, to],
  );
  return samples.map(([at, media, count, arrived]) => {
    const sent = (originUs + Math.round(media * 1e6)) / 1000 - probe.timeOrigin;
    return { at, count, latency: at - sent, transport: arrived - sent, page: at - arrived };
  });
}

// Warm-up, then the measuring window: frames presented, latency and CPU.
async function window_(page, selector, sim, processes) {
  await page.waitForFunction((s) => document.querySelector(s)?.videoWidth > 0, selector, { timeout: START_DEADLINE_MS });
  const probe = await page.evaluate(attachProbe, selector);
  const originUs = await sim.origin();
  await sleep(WARMUP_S * 1000);
  const requests = await sim.keyRequests();
  const cpuFrom = processes.map((pids) => ticks(pids()));
  const from = await page.evaluate(() => performance.now());
  await sleep(MEASURE_S * 1000);
  const to = await page.evaluate(() => performance.now());
  const cpu = processes.map((pids, i) => (ticks(pids()) - cpuFrom[i]) / TICKS_PER_S / ((to - from) / 1000));
  const shown = await presentations(page, from, to, probe, originUs);
  const fps = shown.length > 1 ? ((shown.at(-1).count - shown[0].count) * 1000) / (to - from) : 0;
  return {
    probe,
    originUs,
    fps,
    latency: quantiles(shown.map((s) => s.latency)),
    transport: quantiles(shown.map((s) => s.transport).filter(Number.isFinite)),
    inPage: quantiles(shown.map((s) => s.page).filter(Number.isFinite)),
    cpu,
    keyRequests: (await sim.keyRequests()) - requests,
  };
}

// The main thread busy for two seconds; how long until the picture is live again.
async function stall(page, probe, originUs) {
  const end = await page.evaluate((ms) => {
    const until = performance.now() + ms;
    while (performance.now() < until);
    return performance.now();
  }, STALL_MS);
  await sleep(3000);
  const after = await presentations(page, end, end + 3000, probe, originUs);
  const live = after.find((s) => s.latency < RECOVERED_MS);
  return live ? live.at - end : Infinity;
}

// Resident memory of processes, by /proc, in MiB.
function residentMiB(pids) {
  let kib = 0;
  for (const pid of pids) {
    try {
      kib += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // exited
    }
  }
  return kib / 1024;
}

// Sends a sparse file of COPY_MB through "Send files…" and measures the picture while it goes.
async function duringCopy(page, sim, processes) {
  const file = path.join(sim.root, "big-video.mp4");
  await writeFile(file, "");
  await truncate(file, COPY_MB * 1024 * 1024);
  const before = processes.map((pids) => residentMiB(pids()));
  const peak = [...before];
  const sampler = setInterval(() => processes.forEach((pids, i) => (peak[i] = Math.max(peak[i], residentMiB(pids())))), 100);
  try {
    // The engine's own protocol names the file by its path; Playwright would copy it over the
    // connection, and refuses to for a file this big.
    const chooser = page.waitForEvent("filechooser", { timeout: START_DEADLINE_MS });
    await page.click('#toolbar [data-act="sendfiles"]');
    await chooser;
    const cdp = await page.context().newCDPSession(page);
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#send-files" });
    const started = Date.now();
    await cdp.send("DOM.setFileInputFiles", { files: [file], nodeId });
    await page.waitForFunction(() => Number(document.querySelector(".transfer-bar")?.value) > 0, null, { timeout: START_DEADLINE_MS });
    const during = await window_(page, "#screen > video", sim, processes);
    const saved = await page.waitForFunction(
      () => [...document.querySelectorAll(".transfer-text")].map((p) => p.textContent).find((t) => /^Saved |Could not/.test(t)),
      null,
      { timeout: 30 * 60_000, polling: 250 },
    );
    const seconds = (Date.now() - started) / 1000;
    const phoneFile = path.join(sim.sim, `phone-${SERIAL}`, "sdcard", "Download", "big-video.mp4");
    await rm(phoneFile, { force: true });
    return { during, text: await saved.jsonValue(), speed: COPY_MB / seconds, before, peak };
  } finally {
    clearInterval(sampler);
    await rm(file, { force: true });
  }
}

// `mirrorOf(home, serial)` presses Mirror on the phone's card and gives the page that shows the
// mirror, live; `left(home, page)` waits until Disconnect took it away.
async function measure(home, sim, processes, { mirrorOf, left }) {
  const page = await mirrorOf(home, SERIAL);
  const talvio = await window_(page, "#screen > video", sim, processes);
  talvio.statusFps = await page.textContent("#st-fps");
  talvio.recovery = await stall(page, talvio.probe, talvio.originUs);
  if (COPY_MB > 0) talvio.copy = await duringCopy(page, sim, processes);
  const call = await page.evaluate(() => window.__startCall);
  await clickClosing(page, '#toolbar [data-act="disconnect"]');
  await left(home, page);

  // The limit, on the same clip, at the size the mirror view showed it.
  await home.evaluate(startMinimal, { call, width: talvio.probe.width, height: talvio.probe.height });
  const limit = await window_(home, "#limit-video", sim, processes);
  await home.evaluate(() => window.__stopMinimal());
  return { talvio, limit };
}

async function pressMirror(home, serial) {
  const button = `.device-card[data-serial="${serial}"] [data-act="mirror"]:not([disabled])`;
  await home.waitForSelector(button, { timeout: START_DEADLINE_MS });
  await home.click(button);
}

// In a browser the page turns into the mirror.
const inPage = {
  async mirrorOf(home, serial) {
    await pressMirror(home, serial);
    await home.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });
    return home;
  },
  left: (home) => home.waitForSelector("#shell", { state: "visible" }),
};

// In the window each phone gets a window of its own. Its page starts the session as it loads,
// before a script can be put in, so it is loaded again with the bench's script in place.
const inWindows = {
  async mirrorOf(home, serial) {
    await pressMirror(home, serial);
    const page = await waitFor(
      () => home.context().pages().find((p) => new URLSearchParams(new URL(p.url()).hash.slice(1)).get("mirror") === serial),
      { timeout: START_DEADLINE_MS, what: `the mirror window of ${serial}` },
    );
    await page.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });
    await page.addInitScript(rememberStart);
    await page.reload();
    await page.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });
    return page;
  },
  left: (home, page) => waitFor(() => page.isClosed(), { what: "the mirror window to close" }),
};

async function inChromium(width, height) {
  const sim = await simulator(width, height);
  const app = startChild(talvioBin, ["--serve", "--resource-dir", sim.resources], {
    env: { ...process.env, ...sim.env, HOME: sim.home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  app.child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
  const url = await waitFor(() => stdout.includes("\n") && stdout.slice(0, stdout.indexOf("\n")), {
    timeout: START_DEADLINE_MS,
    what: "talvio's address",
  });
  const browser = await launchBrowser();
  defer(() => browser.close());
  const { page } = browser;
  await page.setViewportSize({ width: 1040, height: 760 });
  await page.addInitScript(rememberStart);
  await page.goto(url);
  await page.evaluate((text) => localStorage.setItem("settings", text), JSON.stringify(SETTINGS));
  await page.reload();
  return measure(page, sim, [() => [app.child.pid], () => pidsNaming(browser.root)], inPage);
}

// Talvio's window under Xvfb; its home page, Talvio's process and the web view's processes.
async function startWindow(sim) {
  const xvfb = startChild("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  xvfb.child.stdio[3].setEncoding("utf8").on("data", (chunk) => (text += chunk));
  const display = await waitFor(() => /^\d+\n/.test(text) && `:${text.trim()}`, { timeout: START_DEADLINE_MS, what: "Xvfb" });
  const port = await freePort();
  const app = startChild(talvioBin, ["--resource-dir", sim.resources], {
    env: {
      ...process.env,
      ...sim.env,
      HOME: sim.home,
      DISPLAY: display,
      XDG_RUNTIME_DIR: path.join(sim.home, "runtime"),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const browser = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true }), {
    timeout: START_DEADLINE_MS,
    what: "Qt WebEngine's debugging port",
  });
  defer(() => browser.close().catch(() => {}));
  const page = await waitFor(() => browser.contexts()[0]?.pages()[0], { what: "the window's page" });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.bridge === "connected"), { timeout: START_DEADLINE_MS });
  await page.addInitScript(rememberStart);
  await page.evaluate((text) => {
    localStorage.setItem("settings", text);
    location.reload();
  }, JSON.stringify(SETTINGS));
  await waitFor(
    () => page.evaluate(() => document.readyState === "complete" && document.documentElement.dataset.bridge === "connected"),
    { timeout: START_DEADLINE_MS, what: "the reloaded page" },
  );
  // Qt WebEngine's browser side runs inside Talvio's process; its renderer and GPU helpers
  // are Talvio's children.
  return { page, processes: [() => [app.child.pid], () => descendants(app.child.pid)] };
}

async function inQtWindow(width, height) {
  const sim = await simulator(width, height);
  const { page, processes } = await startWindow(sim);
  return measure(page, sim, processes, inWindows);
}

// CPU (cores) and resident memory (MiB) of Talvio's process and of the web view's processes
// over the measuring window, and the pictures each mirror page presented per second.
async function resources(pages, processes) {
  for (const page of pages) {
    await page.waitForFunction(() => document.querySelector("#screen > video")?.videoWidth > 0, null, { timeout: START_DEADLINE_MS });
    await page.evaluate(() => {
      const video = document.querySelector("#screen > video");
      // Distinct pictures: a frame presented again (another window composited) counts once.
      let presented = 0;
      let last = -1;
      const onFrame = (now, metadata) => {
        if (metadata.mediaTime !== last) presented++;
        last = metadata.mediaTime;
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
      window.__presented = () => presented;
    });
  }
  await sleep(WARMUP_S * 1000);
  const framesFrom = await Promise.all(pages.map((page) => page.evaluate(() => window.__presented())));
  const cpuFrom = processes.map((pids) => ticks(pids()));
  const started = Date.now();
  const memory = processes.map(() => 0);
  const sampler = setInterval(() => processes.forEach((pids, i) => (memory[i] = Math.max(memory[i], residentMiB(pids())))), 250);
  await sleep(MEASURE_S * 1000);
  clearInterval(sampler);
  const seconds = (Date.now() - started) / 1000;
  const cpu = processes.map((pids, i) => (ticks(pids()) - cpuFrom[i]) / TICKS_PER_S / seconds);
  const framesTo = await Promise.all(pages.map((page) => page.evaluate(() => window.__presented())));
  const fps = framesTo.map((to, i) => (to - framesFrom[i]) / seconds);
  // What each window's own status bar counts (pictures its renderer handed on, per second).
  const statusFps = await Promise.all(pages.map((page) => page.textContent("#st-fps")));
  return { cpu, memory, fps, statusFps };
}

// One phone mirrored, then a second one beside it, each in its window: what the second costs.
async function twoPhonesInWindows(width, height) {
  const serials = [SERIAL, `${SERIAL}B`];
  const sim = await simulator(width, height, serials);
  const { page: home, processes } = await startWindow(sim);
  const pages = [];
  const rows = [];
  for (const serial of serials) {
    await pressMirror(home, serial);
    pages.push(
      await waitFor(
        () => home.context().pages().find((p) => new URLSearchParams(new URL(p.url()).hash.slice(1)).get("mirror") === serial),
        { timeout: START_DEADLINE_MS, what: `the mirror window of ${serial}` },
      ),
    );
    rows.push(await resources(pages, processes));
  }
  return rows;
}

const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : "never");
const pct = (a, b) => `${((100 * a) / b).toFixed(0)} %`;
try {
  console.log(`${MEASURE_S} s measured after ${WARMUP_S} s of warm-up; a ${FPS} fps replayed clip, full size, no sound`);
  console.log("CPU in cores: Talvio's process / the web view's other processes");
  console.log(
    "web view            | video     | presented fps (limit, %) | send→presented p50/p90/p99 ms (limit p50/p99) | after 2 s stall | key requests | CPU Talvio page (limit)",
  );
  for (const [name, fn] of [
    ["Qt WebEngine (Xvfb)", inQtWindow, "qt"],
    ["Chromium headless", inChromium, "chromium"],
  ].filter(([, , key]) => ENGINES.includes(key))) {
    for (const [width, height] of SIZES) {
      try {
        const { talvio: t, limit: l } = await fn(width, height);
        console.log(
          [
            name.padEnd(19),
            `${width}×${height}`.padEnd(9),
            `${t.fps.toFixed(1)} (${l.fps.toFixed(1)}, ${pct(t.fps, l.fps)})`.padEnd(24),
            `${ms(t.latency.p50)} / ${ms(t.latency.p90)} / ${ms(t.latency.p99)} (${ms(l.latency.p50)} / ${ms(l.latency.p99)})`.padEnd(45),
            `${ms(t.recovery)} ms`.padEnd(15),
            String(t.keyRequests).padEnd(12),
            `${t.cpu.map((c) => c.toFixed(2)).join(" / ")} (${l.cpu.map((c) => c.toFixed(2)).join(" / ")})`,
          ].join(" | "),
        );
        console.log(
          `${"".padEnd(19)} | status bar said ${t.statusFps}; phone→page script p50/p99 ${ms(t.transport.p50)} / ${ms(t.transport.p99)} ms (limit ${ms(l.transport.p50)} / ${ms(l.transport.p99)}), page script→presented ${ms(t.inPage.p50)} / ${ms(t.inPage.p99)} ms (limit ${ms(l.inPage.p50)} / ${ms(l.inPage.p99)})`,
        );
        if (t.copy) {
          const c = t.copy;
          const d = c.during;
          console.log(
            `${"".padEnd(19)} | while sending ${COPY_MB} MiB (${c.speed.toFixed(0)} MiB/s, "${c.text}"): ${d.fps.toFixed(1)} fps (${pct(d.fps, l.fps)} of the limit), ` +
              `send→presented ${ms(d.latency.p50)} / ${ms(d.latency.p90)} / ${ms(d.latency.p99)} ms; most memory Talvio ${c.peak[0].toFixed(0)} MiB ` +
              `(${c.before[0].toFixed(0)} before), web view ${c.peak[1].toFixed(0)} MiB (${c.before[1].toFixed(0)} before)`,
          );
        }
      } catch (error) {
        console.log(`${name.padEnd(19)} | ${width}×${height} | failed: ${error.message.split("\n")[0]}`);
      } finally {
        await cleanup();
      }
    }
  }
  if (ENGINES.includes("qt") && process.env.BENCH_PHONES !== "1") {
    const [width, height] = SIZES[0];
    console.log(`\nPhones mirrored at once, each in its window (${width}×${height} at ${FPS} fps, replayed), ${MEASURE_S} s:`);
    console.log("phones | CPU cores Talvio / web view | most memory MiB Talvio / web view | distinct pictures shown per second, per window (its status bar)");
    try {
      const rows = await twoPhonesInWindows(width, height);
      rows.forEach((row, i) =>
        console.log(
          [
            String(i + 1).padEnd(6),
            row.cpu.map((c) => c.toFixed(2)).join(" / ").padEnd(27),
            row.memory.map((m) => m.toFixed(0)).join(" / ").padEnd(33),
            row.fps.map((f, k) => `${f.toFixed(1)} (${row.statusFps[k]})`).join(", "),
          ].join(" | "),
        ),
      );
    } catch (error) {
      console.log(`failed: ${error.message.split("\n")[0]}`);
    } finally {
      await cleanup();
    }
  }
} finally {
  await cleanup();
}
