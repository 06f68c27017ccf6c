// Measures the mirror page's video path against the phone simulator, in Debian's Chromium
// (headless, against `talvio --serve`) and in Qt WebEngine (the real window under Xvfb, driven
// over its remote debugging port). Prints figures; asserts nothing.
//
// Method, from the outside of the page (no change to the page's code):
// - Before Mirror is pressed, window.VideoDecoder is replaced by a subclass. Its decode()
//   records performance.now() per chunk timestamp; the page calls decode() synchronously from
//   the channel's message handler, so this is the packet's arrival in the page's script (it
//   misses only the time a packet may wait while the decoder's hardware question is open, at
//   the session's start, which the warm-up skips). Its output callback is wrapped: the time
//   after the page's own output handler returns (drawImage on the canvas done) is "drawn", and
//   the time of the next requestAnimationFrame callback after that is "presented" (the first
//   frame the compositor can show it in).
// - Frames: the simulated phone only sends a frame when its screen changes, so the mouse is
//   held down on the canvas and kept moving; every touch move changes the screen, and a touch
//   trail fades for a second, so the phone encodes at its max_fps (60).
// - Frames decoded per second: output callbacks during the measuring window / its length.
//   Latencies: median and p99 over the frames output in the window.
// Settings: max size 0 (the phone's full size), max_fps 60, 8 Mbit/s, no sound.
//
// Usage: node bench/page_decode_bench.mjs [seconds]   (env TALVIO_BIN, TALVIO_SIM_ADB)
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { freePort, launchBrowser, START_DEADLINE_MS, STOP_DEADLINE_MS, talvioBin, waitFor } from "../tests/e2e/support.mjs";
import { chromium } from "../ui/node_modules/playwright-core/index.mjs";

const run = promisify(execFile);
const simAdb = process.env.TALVIO_SIM_ADB || path.resolve(talvioBin, "..", "phone-sim", "adb");
const MEASURE_S = Number(process.argv[2] ?? 8);
const WARMUP_S = 2;
const SETTINGS = { audio: false, maxSize: 0, maxFps: 60, bitRate: 8000000 };
const SIZES = [
  [720, 1600],
  [1080, 2400],
];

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
  let stderr = "";
  child.stderr?.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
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
  return { child, exited, stderr: () => stderr };
}

async function simulator(width, height) {
  const root = await mkdtemp(path.join(tmpdir(), "talvio-bench-decode-"));
  defer(() => rm(root, { recursive: true, force: true }));
  const sim = path.join(root, "sim");
  const resources = path.join(root, "resources");
  const home = path.join(root, "home");
  await mkdir(sim);
  await mkdir(resources);
  await mkdir(path.join(home, "runtime"), { recursive: true, mode: 0o700 });
  const phone = { serial: "SIMBENCH1", model: "Bench Sim Phone", screen: { width, height } };
  await writeFile(path.join(sim, "scenario.json"), JSON.stringify({ phones: [phone] }));
  await writeFile(path.join(resources, "scrcpy-server"), "a stand-in server file for the phone simulator\n");
  const env = { ADB: simAdb, TALVIO_SIM_DIR: sim };
  defer(() => run(simAdb, ["kill-server"], { env: { ...process.env, ...env }, timeout: STOP_DEADLINE_MS }).catch(() => {}));
  return { root, resources, home, env };
}

// In the page, before Mirror: the timing wrapper around VideoDecoder.
function instrument() {
  const Original = window.VideoDecoder;
  const probe = { arrived: new Map(), samples: [], outputs: [] };
  window.__probe = probe;
  window.VideoDecoder = class extends Original {
    constructor(init) {
      const output = init.output;
      super({
        ...init,
        output(frame) {
          const ts = frame.timestamp;
          output(frame);
          const drawn = performance.now();
          probe.outputs.push(drawn);
          const arrived = probe.arrived.get(ts);
          probe.arrived.delete(ts);
          if (arrived === undefined) return;
          requestAnimationFrame(() => probe.samples.push({ at: drawn, drawn: drawn - arrived, presented: performance.now() - arrived }));
        },
      });
    }
    decode(chunk) {
      probe.arrived.set(chunk.timestamp, performance.now());
      return super.decode(chunk);
    }
  };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return sorted.length ? { median: at(0.5), p99: at(0.99) } : { median: NaN, p99: NaN };
}

async function measure(page) {
  await page.evaluate(instrument);
  await page.waitForSelector('.device-card [data-act="mirror"]:not([disabled])', { timeout: START_DEADLINE_MS });
  await page.click('.device-card [data-act="mirror"]');
  await page.waitForSelector("#loading", { state: "hidden", timeout: START_DEADLINE_MS });
  const box = await page.locator("#screen").boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  const moveUntil = async (end) => {
    let i = 0;
    while (Date.now() < end) {
      const angle = (i++ % 64) * ((2 * Math.PI) / 64);
      await page.mouse.move(cx + Math.cos(angle) * box.width * 0.3, cy + Math.sin(angle) * box.height * 0.3);
    }
  };
  await moveUntil(Date.now() + WARMUP_S * 1000);
  const from = await page.evaluate(() => performance.now());
  await moveUntil(Date.now() + MEASURE_S * 1000);
  const to = await page.evaluate(() => performance.now());
  await page.mouse.up();
  const result = await page.evaluate(
    ([from, to]) => ({
      outputs: window.__probe.outputs.filter((t) => t >= from && t < to).length,
      samples: window.__probe.samples.filter((s) => s.at >= from && s.at < to),
      statusFps: document.getElementById("st-fps").textContent,
      resolution: document.getElementById("st-res").textContent,
    }),
    [from, to],
  );
  await page.click('#toolbar [data-act="disconnect"]');
  await page.waitForSelector("#shell", { state: "visible" });
  return {
    resolution: result.resolution,
    fps: result.outputs / ((to - from) / 1000),
    statusFps: result.statusFps,
    frames: result.samples.length,
    drawn: summary(result.samples.map((s) => s.drawn)),
    presented: summary(result.samples.map((s) => s.presented)),
  };
}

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
  await page.goto(url);
  await page.evaluate((text) => localStorage.setItem("settings", text), JSON.stringify(SETTINGS));
  await page.reload();
  return measure(page);
}

async function inQtWindow(width, height) {
  const sim = await simulator(width, height);
  const xvfb = startChild("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  xvfb.child.stdio[3].setEncoding("utf8").on("data", (chunk) => (text += chunk));
  const display = await waitFor(() => /^\d+\n/.test(text) && `:${text.trim()}`, { timeout: START_DEADLINE_MS, what: "Xvfb" });
  const port = await freePort();
  startChild(talvioBin, ["--resource-dir", sim.resources], {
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
  await page.evaluate((text) => {
    localStorage.setItem("settings", text);
    location.reload();
  }, JSON.stringify(SETTINGS));
  await waitFor(
    () => page.evaluate(() => document.readyState === "complete" && document.documentElement.dataset.bridge === "connected"),
    { timeout: START_DEADLINE_MS, what: "the reloaded page" },
  );
  return measure(page);
}

const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : "n/a");
try {
  console.log(`measuring ${MEASURE_S} s after ${WARMUP_S} s of warm-up; max_fps 60, full size, no sound`);
  console.log("web view                | video     | decoded fps | page status | frames | arrival→drawn med/p99 ms | arrival→next rAF med/p99 ms");
  for (const [name, fn] of [
    ["Chromium headless", inChromium],
    ["Qt WebEngine (Xvfb)", inQtWindow],
  ]) {
    for (const [width, height] of SIZES) {
      try {
        const r = await fn(width, height);
        console.log(
          `${name.padEnd(23)} | ${r.resolution.padEnd(9)} | ${r.fps.toFixed(1).padStart(11)} | ${r.statusFps.padEnd(11)} | ${String(r.frames).padStart(6)} | ${`${ms(r.drawn.median)} / ${ms(r.drawn.p99)}`.padEnd(24)} | ${ms(r.presented.median)} / ${ms(r.presented.p99)}`,
        );
      } catch (error) {
        console.log(`${name.padEnd(23)} | ${width}×${height} | failed: ${error.message.split("\n")[0]}`);
      } finally {
        await cleanup();
      }
    }
  }
} finally {
  await cleanup();
}
