// A live phone for end-to-end tests: the phone simulator in a folder of its own, and
// `talvio --serve` pointed at it.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { START_DEADLINE_MS, STOP_DEADLINE_MS, talvioBin, waitFor } from "./support.mjs";

export const simAdb = process.env.TALVIO_SIM_ADB || path.resolve(talvioBin, "..", "phone-sim", "adb");
const run = promisify(execFile);

// The simulator's folder, its adb server stopped at the end; the simulated phone runs any file
// pushed as the server, so a stand-in file serves as the resource. `scenario` adds top-level
// switches and more phones.
export async function simulator(s, phone, prefix = "talvio-e2e-sim-", scenario = {}) {
  const root = await mkdtemp(path.join(tmpdir(), prefix));
  const sim = path.join(root, "sim");
  const resources = path.join(root, "resources");
  await mkdir(sim);
  await mkdir(resources);
  await writeFile(path.join(sim, "scenario.json"), JSON.stringify({ ...scenario, phones: [phone, ...(scenario.phones ?? [])] }));
  await writeFile(path.join(resources, "scrcpy-server"), "a stand-in server file for the phone simulator\n");
  const env = { ADB: simAdb, TALVIO_SIM_DIR: sim };
  s.defer(async () => {
    await run(simAdb, ["kill-server"], { env: { ...process.env, ...env }, timeout: STOP_DEADLINE_MS }).catch(() => {});
    await rm(root, { recursive: true, force: true });
  });
  const controlLog = path.join(sim, `phone-${phone.serial}`, "control.jsonl");
  return {
    root,
    resources,
    env,
    // Control messages the phone received so far, less the page's key-frame requests, which
    // its decoder makes by itself whenever it falls behind (a busy machine).
    received: async () =>
      (await readFile(controlLog, "utf8").catch(() => ""))
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line))
        .filter((msg) => msg.type !== "resetVideo"),
  };
}

// `talvio --serve` with the simulator's resource folder, in its own process group.
export async function startApp(s, sim) {
  const home = path.join(sim.root, "home");
  await mkdir(home);
  const shellLog = path.join(sim.root, "shell.log");
  const child = spawn(talvioBin, ["--serve", "--resource-dir", sim.resources], {
    env: { ...process.env, ...sim.env, HOME: home, TALVIO_SHELL_LOG: shellLog },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const killGroup = () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  };
  process.once("exit", killGroup);
  s.defer(async () => {
    child.kill("SIGTERM");
    const timer = setTimeout(killGroup, STOP_DEADLINE_MS);
    const status = await exited;
    clearTimeout(timer);
    killGroup();
    process.off("exit", killGroup);
    assert.deepEqual(status, { code: 0, signal: null }, `talvio exit status; stderr:\n${stderr}`);
  });
  let stderr = "";
  child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  let stdout = "";
  child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
  const url = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error(`talvio exited early; stderr:\n${stderr}`);
      return stdout.includes("\n") && stdout.slice(0, stdout.indexOf("\n"));
    },
    { timeout: START_DEADLINE_MS, what: "talvio's address" },
  );
  return { url, home, shellLog, stderr: () => stderr };
}


// The served page in the test's browser, with sound off (this computer may have no output),
// showing the simulated phone on Devices; errors thrown in the page fail the test at its end.
export async function openDevicesPage(s, app) {
  const { page } = await s.browser();
  await page.setViewportSize({ width: 1040, height: 760 });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  s.defer(() => assert.deepEqual(pageErrors, [], "errors thrown in the page"));
  await page.goto(app.url);
  await page.evaluate(() => localStorage.setItem("settings", JSON.stringify({ audio: false })));
  await page.reload();
  await page.waitForSelector('.device-card [data-act="mirror"]:not([disabled])');
  return page;
}
