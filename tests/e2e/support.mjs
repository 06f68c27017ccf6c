// Shared helpers for the browser end-to-end tests: a real `talvio --serve`, a real
// Debian Chromium, polling instead of sleeping, and cleanup that survives failures.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import http from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../../ui/node_modules/playwright-core/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiSrcDir = path.resolve(here, "../../ui/src");
export const talvioBin = process.env.TALVIO_BIN || path.resolve(here, "../../build/talvio");

// Two shared cores: deadlines are generous, and only ever bound a wait on a condition.
export const START_DEADLINE_MS = 60_000;
export const STOP_DEADLINE_MS = 20_000;
export const WAIT_DEADLINE_MS = 30_000;

// Last resort if a test process dies between spawn and stop(): no talvio survives us.
// (Playwright does the same for the browsers it launched.)
const liveChildren = new Set();
function killLiveChildren() {
  for (const child of liveChildren) killGroup(child.pid, "SIGKILL");
}
process.on("exit", killLiveChildren);
for (const [signal, number] of [["SIGINT", 2], ["SIGTERM", 15], ["SIGHUP", 1]]) {
  process.once(signal, () => {
    killLiveChildren();
    process.exit(128 + number);
  });
}

// Ends a process group; one that is gone already is no error.
export function killGroup(pid, signal) {
  if (!pid) return;
  try {
    process.kill(-pid, signal);
  } catch {
    // the group is already empty
  }
}

function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// A loopback port that was free a moment ago (for programs that take a port number).
// Starts a child in its own process group, stopped (group and all) at the end of the test.
// Returns the child and a promise of its exit status.
export function startChild(s, command, args, options, { signal = "SIGTERM", check = null } = {}) {
  const child = spawn(command, args, { ...options, detached: true });
  const exited = new Promise((resolve) => child.once("exit", (code, sig) => resolve({ code, signal: sig })));
  const killChildGroup = () => killGroup(child.pid, "SIGKILL");
  process.once("exit", killChildGroup);
  s.defer(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    const timer = setTimeout(killChildGroup, STOP_DEADLINE_MS);
    const status = await exited;
    clearTimeout(timer);
    killChildGroup();
    process.off("exit", killChildGroup);
    check?.(status);
  });
  return { child, exited };
}

// The served page in the test's browser at the window's home size; errors thrown in the page
// fail the test at its end.
export async function openServedPage(s, url) {
  const { page } = await s.browser();
  await page.setViewportSize({ width: 1040, height: 760 });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  s.defer(() => assert.deepEqual(pageErrors, [], "errors thrown in the page"));
  await page.goto(url);
  return page;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a truthy value and returns that value; errors thrown by fn
// count as "not yet" and the last one is reported on timeout.
export async function waitFor(fn, { timeout = WAIT_DEADLINE_MS, interval = 50, what = "a condition" } = {}) {
  const end = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= end) {
      const cause = lastError ? ` (last error: ${lastError?.message ?? lastError})` : "";
      throw new Error(`Timed out after ${timeout} ms waiting for ${what}${cause}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Environment of a child: the caller's, less anything that would point it at the
// real user's folders.
function childEnv(home, shellLog, extra) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith("XDG_")) env[key] = value;
  }
  const own = shellLog === undefined ? { HOME: home } : { HOME: home, TALVIO_SHELL_LOG: shellLog };
  return { ...env, ...own, ...extra };
}

// Errors of a binary that is being replaced right now, e.g. relinked by a build running
// beside the tests; anything else fails at once.
const REPLACING_BINARY = new Set(["ENOENT", "EACCES", "ETXTBSY", "ENOEXEC"]);
const SPAWN_RETRY_MS = 30_000;

// Resolves once the process runs. A failed spawn emits "error" and never "exit".
async function spawnRunning(bin, args, options) {
  const end = Date.now() + SPAWN_RETRY_MS;
  for (;;) {
    let child;
    let error;
    try {
      child = spawn(bin, args, options);
      error = await new Promise((resolve) => {
        child.once("spawn", () => resolve(null));
        child.once("error", resolve);
      });
    } catch (thrown) {
      error = thrown; // some spawn errors are thrown rather than emitted
    }
    if (!error) return child;
    if (!REPLACING_BINARY.has(error.code) || Date.now() >= end) {
      throw new Error(`Cannot start ${bin}: ${error.message}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// `bin` and `args` start another copy of the program (an installed one) with more options.
export async function startTalvio({ env = {}, bin = talvioBin, args = [], home: givenHome } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), "talvio-e2e-"));
  const home = givenHome ?? path.join(root, "home");
  await mkdir(home, { recursive: true });
  const shellLog = path.join(root, "shell.log");

  let child;
  try {
    child = await spawnRunning(bin, ["--serve", ...args], {
      env: childEnv(home, shellLog, env),
      stdio: ["ignore", "pipe", "pipe"],
      detached: true, // own process group, so anything it starts goes with it
    });
  } catch (error) {
    await rm(root, { recursive: true, force: true });
    throw error;
  }
  liveChildren.add(child);
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));

  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => {
      liveChildren.delete(child);
      resolve({ code, signal });
    });
  });
  child.on("error", () => {}); // a failed kill(); the exit status tells the rest

  // Asks talvio to quit and checks it exits with status 0; later calls return the first outcome.
  let stopping = null;
  async function stop(signal = "SIGTERM") {
    stopping ??= (async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      let status;
      try {
        status = await withDeadline(exited, STOP_DEADLINE_MS, `talvio to exit after ${signal}`);
      } catch (error) {
        killGroup(child.pid, "SIGKILL");
        await withDeadline(exited, STOP_DEADLINE_MS, "talvio to exit after SIGKILL").catch(() => {});
        throw error;
      } finally {
        killGroup(child.pid, "SIGKILL"); // anything it started and left behind
        await rm(root, { recursive: true, force: true });
      }
      assert.deepEqual(status, { code: 0, signal: null }, `talvio exit status; stderr:\n${stderr}`);
      return status;
    })();
    return stopping;
  }

  const urlLine = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const newline = stdout.indexOf("\n");
      if (newline >= 0) resolve(stdout.slice(0, newline));
    });
    exited.then(({ code, signal }) =>
      reject(new Error(`talvio exited (code ${code}, signal ${signal}) before printing its address; stderr:\n${stderr}`)),
    );
  });

  let line;
  try {
    line = await withDeadline(urlLine, START_DEADLINE_MS, "talvio --serve to print its address");
  } catch (error) {
    await stop().catch(() => {});
    throw error;
  }
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/#secret=([0-9a-f]{64})$/.exec(line);
  if (!match) {
    await stop().catch(() => {});
    throw new Error(`Unexpected first line from talvio --serve: ${JSON.stringify(line)}`);
  }
  return {
    url: line,
    port: Number(match[1]),
    secret: match[2],
    home,
    shellLog,
    pid: child.pid,
    stdout: () => stdout,
    stderr: () => stderr,
    stop,
  };
}

// Parsed lines of the headless stand-in's log; none yet is an empty list.
export async function readShellLog(file) {
  let text;
  try {
    text = await readFile(file, "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return [];
    throw error;
  }
  return text
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => JSON.parse(line));
}

// Processes whose command line names this folder: the browser and its helpers, including
// crash handlers, which run in a session of their own and escape a group kill.
export function pidsNaming(folder) {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(folder)) pids.push(Number(entry));
    } catch {
      // exited meanwhile
    }
  }
  return pids;
}

function killAll(pids) {
  for (const pid of pids) {
    killGroup(pid, "SIGKILL");
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}

// `args` are Chromium options beyond the usual ones.
export async function launchBrowser({ args = [] } = {}) {
  // The profile, and a HOME of its own for what Chromium writes beside it (crash reports, dconf).
  const root = await mkdtemp(path.join(tmpdir(), "talvio-e2e-chromium-"));
  const profile = path.join(root, "profile");
  const home = path.join(root, "home");
  await mkdir(home);
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      timeout: START_DEADLINE_MS,
      env: childEnv(home, undefined, {}),
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        ...args,
      ],
    });
  } catch (error) {
    killAll(pidsNaming(root));
    await rm(root, { recursive: true, force: true, maxRetries: 5 });
    throw error;
  }
  context.setDefaultTimeout(WAIT_DEADLINE_MS);
  const page = context.pages()[0] ?? (await context.newPage());

  let closing = null;
  function close() {
    closing ??= (async () => {
      const started = pidsNaming(root);
      try {
        await withDeadline(context.close(), STOP_DEADLINE_MS, "Chromium to close");
      } finally {
        killAll(pidsNaming(root));
        // Helpers orphaned by the browser's exit stay listed until init reaps them; wait for
        // that (best effort: reaping is the system's, not ours to assert).
        await waitFor(() => started.every((pid) => !existsSync(`/proc/${pid}`)), {
          timeout: STOP_DEADLINE_MS,
          what: "Chromium's processes to be gone",
        }).catch(() => {});
        await rm(root, { recursive: true, force: true, maxRetries: 5 });
      }
    })();
    return closing;
  }
  return { context, page, close, root };
}

// The bundle exports nothing, so tests reach the page's own bridge module (ui/src) under a
// same-origin path that Chromium asks for and Playwright answers; the page's CSP
// (script-src 'self') admits it. Returns the module's path in the page.
export async function routeBridgeModule(page, port) {
  const files = new Set(["bridge.js", "bridge_wire.js"]);
  await page.route(`http://127.0.0.1:${port}/__e2e__/*`, async (route) => {
    const name = new URL(route.request().url()).pathname.replace("/__e2e__/", "");
    if (!files.has(name)) return route.fulfill({ status: 404, body: "" });
    const body = await readFile(path.join(uiSrcDir, name), "utf8");
    return route.fulfill({ status: 200, contentType: "text/javascript; charset=utf-8", body });
  });
  return "/__e2e__/bridge.js";
}

// Calls a command through the page's bridge module; the outcome is {ok} or {err}.
export function pageInvoke(page, cmd, args) {
  return withDeadline(pageInvokeNow(page, cmd, args), WAIT_DEADLINE_MS, `the answer to ${cmd}`);
}

function pageInvokeNow(page, cmd, args) {
  return page.evaluate(
    async ([cmd, args]) => {
      const bridge = await import("/__e2e__/bridge.js");
      return bridge.invoke(cmd, args).then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      );
    },
    [cmd, args],
  );
}

export function pageInvokeBinary(page, cmd, bytes) {
  return withDeadline(pageInvokeBinaryNow(page, cmd, bytes), WAIT_DEADLINE_MS, `the answer to ${cmd}`);
}

function pageInvokeBinaryNow(page, cmd, bytes) {
  return page.evaluate(
    async ([cmd, base64]) => {
      const bridge = await import("/__e2e__/bridge.js");
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      return bridge.invokeBinary(cmd, bytes).then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      );
    },
    [cmd, Buffer.from(bytes).toString("base64")],
  );
}

// One HTTP request; the body is left as sent (no decoding of Content-Encoding).
export function httpRequest({ port, path: target, method = "GET", headers = {} }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, path: target, method, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (chunk) => chunks.push(chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on("error", reject);
      },
    );
    req.setTimeout(WAIT_DEADLINE_MS, () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on("error", reject);
    req.end();
  });
}

// A WebSocket opening handshake; resolves with 101 when upgraded, else the answer's status.
// origin: null sends no Origin header.
export function rawUpgrade({ port, path: target, origin }) {
  return new Promise((resolve, reject) => {
    const headers = {
      Connection: "Upgrade",
      Upgrade: "websocket",
      "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
    };
    if (origin != null) headers.Origin = origin;
    const req = http.request({ host: "127.0.0.1", port, path: target, headers, agent: false });
    req.setTimeout(WAIT_DEADLINE_MS, () => req.destroy(new Error(`upgrade of ${target} timed out`)));
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("response", (res) => {
      res.resume();
      res.on("end", () => req.destroy());
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

// One cleanup hook per test: node:test skips the remaining after hooks once one throws,
// so every task runs here (last in, first out) and the errors are reported together.
export function scope(t) {
  const tasks = [];
  t.after(async () => {
    const errors = [];
    for (const task of tasks.reverse()) {
      try {
        await task();
      } catch (error) {
        errors.push(error);
      }
    }
    if (errors.length === 1) throw errors[0];
    if (errors.length > 1) throw new AggregateError(errors, errors.map((e) => e?.message).join("; "));
  });
  return {
    defer(task) {
      tasks.push(task);
    },
    async talvio(options) {
      const app = await startTalvio(options);
      tasks.push(() => app.stop());
      return app;
    },
    async browser(options) {
      const browser = await launchBrowser(options);
      tasks.push(() => browser.close());
      return browser;
    },
  };
}

// The page's bridge traffic as Chromium sees it: the commands it sent and the events it got.
export function watchBridge(page) {
  const sent = [];
  const events = [];
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      if (typeof payload !== "string") return;
      const msg = JSON.parse(payload);
      if (typeof msg.cmd === "string") sent.push(msg);
    });
    socket.on("framereceived", ({ payload }) => {
      if (typeof payload !== "string") return;
      const msg = JSON.parse(payload);
      if (typeof msg.event === "string") events.push(msg);
    });
  });
  return {
    commands: (cmd) => sent.filter((msg) => msg.cmd === cmd),
    events: (name) => events.filter((msg) => msg.event === name).map((msg) => msg.payload),
  };
}
