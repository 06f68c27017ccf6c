// Talvio's real window under Xvfb against the phone simulator, driven through Qt WebEngine's
// remote debugging port: each window's page is a page of the one browser Playwright connects to.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, START_DEADLINE_MS, startChild, talvioBin, waitFor } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, "../../ui/package.json"))("playwright-core");

// Xvfb picks a free display itself and tells it on the file descriptor we give it.
export async function startXvfb(s) {
  const { child } = startChild(s, "Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x900x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let text = "";
  child.stdio[3].setEncoding("utf8").on("data", (chunk) => (text += chunk));
  return waitFor(() => /^\d+\n/.test(text) && `:${text.trim()}`, { timeout: START_DEADLINE_MS, what: "Xvfb's display" });
}

// Clicks something in a window that closes the window: the page going away while the click is
// still being told to it is the click's purpose, not a failure.
export async function clickClosing(page, selector) {
  try {
    await page.click(selector);
  } catch (error) {
    if (!page.isClosed()) throw error;
  }
}

// Talvio's window on `display` with the simulator `sim` (simulator.mjs), its home in the
// simulator's folder. Its exit status must be 0 when the test stops it. The page starts with the
// given settings (sound off by default: Xvfb's computer may have no output, and its notice would
// cover the others).
export async function startWindowApp(s, sim, display, { settings = { audio: false } } = {}) {
  const home = path.join(sim.root, "home");
  await mkdir(path.join(home, "runtime"), { recursive: true, mode: 0o700 });
  const debugPort = await freePort();
  let stderr = "";
  let exitStatus = null;
  const app = startChild(
    s,
    talvioBin,
    ["--resource-dir", sim.resources],
    {
      env: {
        ...process.env,
        ...sim.env,
        HOME: home,
        DISPLAY: display,
        XDG_RUNTIME_DIR: path.join(home, "runtime"),
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
        QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
      },
      stdio: ["ignore", "ignore", "pipe"],
    },
    { check: (status) => assert.deepEqual(status, { code: 0, signal: null }, `talvio's exit; stderr:\n${stderr}`) },
  );
  app.child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  app.exited.then((status) => (exitStatus = status));

  const browser = await waitFor(
    async () => {
      if (exitStatus) throw new Error(`talvio exited early: ${JSON.stringify(exitStatus)}\n${stderr}`);
      return await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true });
    },
    { timeout: START_DEADLINE_MS, what: "the web view's debugging port" },
  );
  s.defer(() => browser.close().catch(() => {}));
  const context = browser.contexts()[0];
  // Every window's page, the mirror windows' too: errors collected.
  const pageErrors = [];
  context.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(`${page.url()}: ${error.message}`)));
  const page = await waitFor(() => context.pages()[0], { what: "the window's page" });
  page.setDefaultTimeout(START_DEADLINE_MS);
  page.on("pageerror", (error) => pageErrors.push(`main: ${error.message}`));
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.bridge === "connected"), {
    timeout: START_DEADLINE_MS,
    what: "the bridge to connect",
  });
  await page.evaluate((saved) => {
    localStorage.setItem("settings", JSON.stringify(saved));
    location.reload();
  }, settings);
  await waitFor(
    () => page.evaluate(() => document.readyState === "complete" && document.documentElement.dataset.bridge === "connected"),
    { timeout: START_DEADLINE_MS, what: "the reloaded page" },
  );

  return {
    app,
    browser,
    page,
    pageErrors,
    home,
    stderr: () => stderr,
    exitStatus: () => exitStatus,
    // The page of the mirror window showing `serial`, once its picture is drawn.
    async mirrorPage(serial) {
      const found = await waitFor(
        () => context.pages().find((p) => new URLSearchParams(new URL(p.url()).hash.slice(1)).get("mirror") === serial),
        { timeout: START_DEADLINE_MS, what: `the mirror window of ${serial}` },
      );
      found.setDefaultTimeout(START_DEADLINE_MS);
      await found.waitForSelector("#mirror", { state: "visible" });
      await found.waitForSelector("#loading", { state: "hidden" });
      return found;
    },
    // The pages of the mirror windows now open.
    mirrorPages: () => context.pages().filter((p) => p.url().includes("mirror=")),
  };
}
