// A live phone for end-to-end tests: the phone simulator in a folder of its own, and
// `talvio --serve` pointed at it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { openServedPage, START_DEADLINE_MS, STOP_DEADLINE_MS, startChild, talvioBin, waitFor } from "./support.mjs";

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
  const adb = (...args) => run(simAdb, args, { env: { ...process.env, ...env }, timeout: STOP_DEADLINE_MS });
  // Control messages a phone received so far, less the page's key-frame requests, which its
  // decoder makes by itself whenever it falls behind (a busy machine).
  const receivedBy = async (serial) =>
    (await readFile(path.join(sim, `phone-${serial}`, "control.jsonl"), "utf8").catch(() => ""))
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line))
      .filter((msg) => msg.type !== "resetVideo");
  return {
    root,
    sim,
    resources,
    env,
    received: () => receivedBy(phone.serial),
    receivedBy,
    // The forwards the simulated adb server holds, one per line.
    forwards: async () => (await adb("forward", "--list")).stdout.split("\n").filter(Boolean),
    // Running simulated mirroring servers of this simulator: `adb shell … app_process …`
    // processes started with our TALVIO_SIM_DIR.
    serverProcesses: () => processesWith("app_process", `TALVIO_SIM_DIR=${sim}`),
  };
}

// Processes whose command line holds `word` and whose environment holds `envEntry`.
export function processesWith(word, envEntry) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, "utf8");
      if (!cmdline.includes(word)) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (environ.includes(envEntry)) found.push({ pid: Number(entry), cmdline: cmdline.split("\0").join(" ") });
    } catch {
      // exited meanwhile, or not ours to read
    }
  }
  return found;
}

// `talvio --serve` with the simulator's resource folder, in its own process group.
export async function startApp(s, sim) {
  const home = path.join(sim.root, "home");
  await mkdir(home);
  const shellLog = path.join(sim.root, "shell.log");
  let stderr = "";
  const { child } = startChild(
    s,
    talvioBin,
    ["--serve", "--resource-dir", sim.resources],
    {
      env: { ...process.env, ...sim.env, HOME: home, TALVIO_SHELL_LOG: shellLog },
      stdio: ["ignore", "pipe", "pipe"],
    },
    { check: (status) => assert.deepEqual(status, { code: 0, signal: null }, `talvio exit status; stderr:\n${stderr}`) },
  );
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
  const page = await openServedPage(s, app.url);
  await page.evaluate(() => localStorage.setItem("settings", JSON.stringify({ audio: false })));
  await page.reload();
  await page.waitForSelector('.device-card [data-act="mirror"]:not([disabled])');
  return page;
}
