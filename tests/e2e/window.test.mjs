// The real window under Xvfb: Qt WebEngine loads the page from the application's own origin and
// the page's bridge connects. Driven through Qt WebEngine's remote debugging port.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { refusedByPolicy, tryRefusedActions, watchPolicyReports } from "./page_policy_checks.mjs";
import { freePort } from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");
const talvioBin = process.env.TALVIO_BIN ?? join(here, "../../build/talvio");

const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

async function waitFor(what, fn, timeout = 60000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null)
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
}

// Xvfb picks a free display itself and tells it on the file descriptor we give it.
async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x900x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  children.add(xvfb);
  let text = "";
  xvfb.stdio[3].on("data", (chunk) => (text += chunk));
  const display = await waitFor("Xvfb's display number", () => /^\d+\n/.test(text) && `:${text.trim()}`);
  return { display, process: xvfb };
}

// Where each of the process's threads is, for a test that has to kill a process that did not end.
function stacks(pid) {
  try {
    return execFileSync("gdb", ["-p", String(pid), "-batch", "-ex", "thread apply all bt 25"], { timeout: 60000 }).toString();
  } catch (error) {
    return `no stacks: ${error.message}`;
  }
}

// The process's signal state (caught, ignored, pending) and each thread's blocked and pending
// signals, for a process that did not end on a signal it should have ended on.
function signalState(pid) {
  const fields = (file, names) => {
    const text = readFileSync(file, "utf8");
    return names.map((name) => `${name} ${new RegExp(`^${name}:\\s*(\\w+)`, "m").exec(text)?.[1]}`).join(" ");
  };
  try {
    const lines = [fields(`/proc/${pid}/status`, ["SigCgt", "SigIgn", "ShdPnd"])];
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
      lines.push(`${task} ${name}: ${fields(`/proc/${pid}/task/${task}/status`, ["SigBlk", "SigPnd"])}`);
    }
    return lines.join("\n");
  } catch (error) {
    return `no signal state: ${error.message}`;
  }
}

async function stopProcess(child, signal = "SIGTERM") {
  child.kill(signal);
  const timer = setTimeout(() => {
    console.error(`talvio did not end within 30 s of ${signal}; its signals:\n${signalState(child.pid)}`);
    console.error(`its threads:\n${stacks(child.pid)}`);
    child.kill("SIGKILL");
  }, 30000);
  const result = await exited(child);
  clearTimeout(timer);
  children.delete(child);
  // The web engine's helper processes live in the child's group; none may outlive it, nor keep
  // its pipes (and so this test runner) open.
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // the group is gone already
  }
  for (const stream of [child.stdout, child.stderr]) stream?.destroy();
  return result;
}

// The web engine's helper processes in the app's process group.
function engineHelpers(pgid) {
  return execFileSync("ps", ["-eo", "pid=,pgid=,args="])
    .toString()
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .filter(([, group, program]) => Number(group) === pgid && program?.includes("QtWebEngineProcess"))
    .map(([pid]) => Number(pid));
}

async function connectWindow(debugPort, child, stderr) {
  const browser = await waitFor("the web view's debugging port", async () => {
    if (child.exitCode !== null) throw new Error(`talvio exited early: ${stderr()}`);
    return await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true });
  });
  const page = await waitFor("the window's page", () => browser.contexts()[0]?.pages()[0]);
  return { browser, page };
}

async function startWindow(display, home) {
  const debugPort = await freePort();
  const child = spawn(talvioBin, [], {
    env: {
      ...process.env,
      HOME: home,
      DISPLAY: display,
      XDG_RUNTIME_DIR: join(home, "runtime"),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  children.add(child);
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.stdout.resume();
  const { browser, page } = await connectWindow(debugPort, child, () => stderr);
  return { child, browser, page, debugPort, stderr: () => stderr };
}

// Calls a command through the bridge the way the page does, from inside the page.
function invokeInPage(page, cmd, args = {}) {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve) => {
        const params = new URLSearchParams(location.hash.slice(1));
        const ws = new WebSocket(`ws://${params.get("bridge")}/bridge?secret=${params.get("secret")}`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
        ws.onmessage = (event) => {
          ws.close();
          resolve(JSON.parse(event.data));
        };
        ws.onerror = () => resolve({ err: "socket error" });
      }),
    { cmd, args },
  );
}

let xvfb;
let home;

before(async () => {
  xvfb = await startXvfb();
  home = mkdtempSync(join(tmpdir(), "talvio-window-"));
});

after(async () => {
  if (xvfb) await stopProcess(xvfb.process);
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the window shows the page from the app's origin with its bridge connected", async () => {
  const app = await startWindow(xvfb.display, home);
  try {
    const { page } = app;
    await waitFor("the bridge to connect", () =>
      page.evaluate(() => document.documentElement.dataset.bridge === "connected"),
    );
    const facts = await page.evaluate(() => ({
      origin: location.origin,
      title: document.title,
      secure: isSecureContext,
      decoder: typeof VideoDecoder,
      width: innerWidth,
      height: innerHeight,
    }));
    assert.deepEqual(facts, {
      origin: "talvio://app",
      title: "Talvio",
      secure: true,
      decoder: "function",
      width: 1040,
      height: 760,
    });
    await waitFor("the version from the back end", () =>
      page.evaluate(() => document.getElementById("about-version")?.textContent === "Version 0.2.1"),
    );

    // Platform operations reach the real window.
    assert.deepEqual(await invokeInPage(page, "window:set_size", { size: { width: 900, height: 640 } }), {
      id: 1,
      ok: null,
    });
    await waitFor("the new inner size", () =>
      page.evaluate(() => innerWidth === 900 && innerHeight === 640),
    );
    assert.deepEqual(await invokeInPage(page, "window:set_title", { title: "Pixel 8" }), { id: 1, ok: null });
    await waitFor("the new title on the X window", () =>
      execFileSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: xvfb.display } })
        .toString()
        .includes('"Pixel 8"'),
    );
    // The page cannot go anywhere else.
    await page.evaluate(() => {
      location.href = "https://example.org/";
    });
    await waitFor("the navigation to be refused", () =>
      page.evaluate(() => location.origin === "talvio://app"),
    );

    // Local storage lives with the app's fixed origin; keep something for the next start.
    await page.evaluate(() => localStorage.setItem("window-test", "kept"));
    await app.browser.close();
  } finally {
    const { code, signal } = await stopProcess(app.child);
    assert.equal(signal, null, app.stderr());
    assert.equal(code, 0, app.stderr());
  }
});

test("the page's local storage survives a restart", async () => {
  const app = await startWindow(xvfb.display, home);
  try {
    await waitFor("the page", () => app.page.evaluate(() => document.readyState === "complete"));
    assert.equal(await app.page.evaluate(() => localStorage.getItem("window-test")), "kept");
    await app.browser.close();
  } finally {
    const { code } = await stopProcess(app.child);
    assert.equal(code, 0, app.stderr());
  }
});

test("a restart opens the window again in the same process and ends the old web engine helpers", async () => {
  const app = await startWindow(xvfb.display, home);
  try {
    await waitFor("the bridge to connect", () =>
      app.page.evaluate(() => document.documentElement.dataset.bridge === "connected"),
    );
    await app.page.evaluate(() => localStorage.setItem("restart-test", "kept"));
    const oldHelpers = await waitFor("the web engine's helpers", () => engineHelpers(app.child.pid).length > 0 && engineHelpers(app.child.pid));

    // The answer comes back unless the restart replaced the page before the debugging connection
    // passed it on; what follows checks the restart itself.
    const answer = await invokeInPage(app.page, "process:restart").catch((error) => ({ cut: error.message }));
    if (answer.cut) assert.match(answer.cut, /has been closed/);
    else assert.deepEqual(answer, { id: 1, ok: null });
    await waitFor("the old window to go", () => !app.browser.isConnected());
    const again = await connectWindow(app.debugPort, app.child, app.stderr);
    await waitFor("the new window's bridge to connect", () =>
      again.page.evaluate(() => document.documentElement.dataset.bridge === "connected"),
    );
    assert.equal(await again.page.evaluate(() => localStorage.getItem("restart-test")), "kept");
    assert.equal(app.child.exitCode, null, "the program replaced itself rather than exiting");
    await waitFor("the old helpers to end", () => {
      const now = new Set(engineHelpers(app.child.pid));
      return oldHelpers.every((pid) => !now.has(pid));
    }, 30000);
    await again.browser.close();
  } finally {
    const { code, signal } = await stopProcess(app.child);
    assert.equal(signal, null, app.stderr());
    assert.equal(code, 0, app.stderr());
  }
});

test("the window's page runs under a policy that admits only its own files and the bridge", async () => {
  const app = await startWindow(xvfb.display, home);
  try {
    const { page } = app;
    const connected = () => page.evaluate(() => document.documentElement.dataset.bridge === "connected");
    await waitFor("the bridge to connect", connected);
    // From the start: the page loads again with the reports watched.
    const reports = watchPolicyReports(page);
    await page.reload();
    await waitFor("the bridge to connect again", connected);
    for (const name of ["devices", "settings", "shortcuts", "about"]) await page.click(`.nav-btn[data-page="${name}"]`);
    await waitFor("the version from the back end", () =>
      page.evaluate(() => document.getElementById("about-version")?.textContent === "Version 0.2.1"),
    );
    assert.deepEqual(reports, [], "the page itself keeps to its policy");

    const bridge = await page.evaluate(() => new URLSearchParams(location.hash.slice(1)).get("bridge"));
    const port = Number(/^127\.0\.0\.1:(\d+)$/.exec(bridge)[1]);
    assert.deepEqual(await tryRefusedActions(page, port === 65535 ? 1 : port + 1), refusedByPolicy);
    assert.equal(await connected(), true, "the bridge stays connected");
    await app.browser.close();
  } finally {
    const { code, signal } = await stopProcess(app.child);
    assert.equal(signal, null, app.stderr());
    assert.equal(code, 0, app.stderr());
  }
});
