// Talvio's Windows build under Wine for the end-to-end tests: `talvio-serve.exe` started the way
// a user on Windows would, and the phone simulator's adb reached through a relay. Wine gives a
// Windows program no process handle or output of a Linux program it starts, so the simulator's
// Windows stand-in (`adb.exe`) hands each run to the relay here, which runs the Linux simulator's
// adb with the run's arguments and input and sends back its output, error output and status.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir } from "node:fs/promises";
import net from "node:net";
import { constants } from "node:os";
import path from "node:path";
import { simAdb } from "./simulator.mjs";
import { killGroup, START_DEADLINE_MS, startChild, STOP_DEADLINE_MS, waitFor } from "./support.mjs";

export const windowsServe = process.env.TALVIO_WINDOWS_SERVE;
export const windowsAdb = process.env.TALVIO_WINDOWS_ADB;
export const wine = process.env.TALVIO_WINE || "/usr/lib/wine/wine64";
// Without the Windows build (scripts/windows names it), the tests say why they do not run.
export const skipWithoutWindowsBuild = !windowsServe || !windowsAdb ? "no Windows build named (scripts/windows runs this)" : false;

// A Linux path as Windows programs under Wine name it: Wine's drive Z: is the Linux root.
export const windowsPath = (linuxPath) => "Z:" + path.resolve(linuxPath).replaceAll("/", "\\");

// A path a Windows program gave back, as a Linux path: drive Z: is the root, C: is the Wine
// folder's own drive.
export function linuxPath(windowsName, wineEnv) {
  const match = /^([A-Za-z]):\\(.*)$/.exec(windowsName);
  assert.ok(match, `a Windows path: ${windowsName}`);
  const rest = match[2].replaceAll("\\", "/");
  const drive = match[1].toUpperCase();
  if (drive === "Z") return "/" + rest;
  assert.equal(drive, "C", `a path on drive C: or Z: ${windowsName}`);
  return path.join(wineEnv.WINEPREFIX, "drive_c", rest);
}

const frame = (kind, payload = Buffer.alloc(0)) => {
  const head = Buffer.alloc(5);
  head.write(kind, 0, "latin1");
  head.writeUInt32LE(payload.length, 1);
  return Buffer.concat([head, payload]);
};

// The relay on a loopback port of its own, for the simulator `sim`. Each connection is one adb
// run; a connection that closes before its run ended (the stand-in was ended) ends the run with
// every process it started, as ending a real adb does. Returns the port, and the runs still going.
export async function startAdbRelay(s, sim) {
  const runs = new Set();
  const server = net.createServer((socket) => {
    let input = Buffer.alloc(0);
    let child = null;
    let ended = false;
    socket.on("error", () => {});
    socket.on("close", () => {
      if (!ended && child && child.exitCode === null && child.signalCode === null) killGroup(child.pid, "SIGKILL");
    });
    socket.on("data", (chunk) => {
      input = Buffer.concat([input, chunk]);
      while (input.length >= 5) {
        const length = input.readUInt32LE(1);
        if (input.length < 5 + length) break;
        const kind = String.fromCharCode(input[0]);
        const payload = input.subarray(5, 5 + length);
        input = input.subarray(5 + length);
        if (kind === "A") {
          const { args, cwd } = JSON.parse(payload.toString("utf8"));
          child = spawn(simAdb, args, { cwd, env: { ...process.env, ...sim.env }, detached: true, stdio: "pipe" });
          const entry = { args, child };
          runs.add(entry);
          child.stdout.on("data", (data) => socket.write(frame("O", data)));
          child.stderr.on("data", (data) => socket.write(frame("R", data)));
          child.stdin.on("error", () => {});
          child.on("error", (error) => socket.write(frame("R", Buffer.from(`${error.message}\n`))));
          child.on("close", (code, signal) => {
            runs.delete(entry);
            ended = true;
            const status = Buffer.alloc(4);
            // Ended by a signal: the shell's way of giving that as a status.
            status.writeInt32LE(code ?? 128 + (constants.signals[signal] ?? 0));
            socket.end(frame("X", status));
          });
        } else if (kind === "I") {
          child?.stdin.write(payload);
        } else if (kind === "E") {
          child?.stdin.end();
        }
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  s.defer(async () => {
    for (const { child } of runs) killGroup(child.pid, "SIGKILL");
    await new Promise((resolve) => server.close(resolve));
  });
  return { port: server.address().port, runs: () => [...runs].map((entry) => entry.args) };
}

// A Wine folder of the test's own under `root`, its user folders (Videos, Pictures) pointing at
// `home`, and its Wine server kept running until the end of the test, then ended. Wine's own
// services start with the first program of a Wine server and keep that program's output open;
// starting them here first, with no output to hold, keeps the app's output ours.
export async function prepareWine(s, root, home) {
  const env = { ...process.env, HOME: home, WINEPREFIX: path.join(root, "wine"), WINEDEBUG: "-all" };
  const wineserver = path.join(path.dirname(wine), "wineserver");
  s.defer(() => quiet(wineserver, ["-k"], env, STOP_DEADLINE_MS).catch(() => {}));
  await quiet(wine, ["wineboot", "--init"], { ...env, WINEDLLOVERRIDES: "mscoree,mshtml=" }, 3 * START_DEADLINE_MS);
  await quiet(wineserver, ["-w"], env, 3 * START_DEADLINE_MS);
  await quiet(wineserver, ["-p"], env, START_DEADLINE_MS);
  await quiet(wine, ["wineboot"], env, START_DEADLINE_MS);
  return env;
}

// Runs a Wine tool with no output to hold open (its services would keep a pipe open long after it
// ended) and waits for its own end.
function quiet(command, args, env, timeout) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: "ignore", timeout });
    child.once("error", reject);
    child.once("exit", (code, signal) =>
      code === 0 ? resolve() : reject(new Error(`${path.basename(command)} ${args.join(" ")} ended with ${signal ?? code}`)),
    );
  });
}

// `talvio-serve.exe` under Wine with the simulator's resource folder, its adb the stand-in.
// Wine turns SIGINT into the console's Ctrl+C, the orderly quit a Windows user has; it must end
// with status 0.
export async function startWindowsApp(s, sim, relay) {
  const home = path.join(sim.root, "home");
  await mkdir(home, { recursive: true });
  const wineEnv = await prepareWine(s, sim.root, home);
  let stderr = "";
  let stdout = "";
  const { child, exited } = startChild(
    s,
    wine,
    [windowsServe, "--resource-dir", windowsPath(sim.resources)],
    {
      env: { ...wineEnv, ADB: windowsPath(windowsAdb), TALVIO_ADB_RELAY: String(relay.port) },
      stdio: ["ignore", "pipe", "pipe"],
    },
    {
      signal: "SIGINT",
      check: (status) => assert.deepEqual(status, { code: 0, signal: null }, `talvio-serve.exe exit status; stderr:\n${stderr}`),
    },
  );
  child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
  const url = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error(`talvio-serve.exe exited early; stderr:\n${stderr}`);
      return stdout.includes("\n") && stdout.slice(0, stdout.indexOf("\n")).trim();
    },
    { timeout: START_DEADLINE_MS, what: "talvio-serve.exe's address" },
  );
  return {
    url,
    home,
    wineEnv,
    stderr: () => stderr,
    // Ctrl+C, as a Windows user ends it, and the exit status.
    async quit() {
      child.kill("SIGINT");
      const timer = setTimeout(() => child.kill("SIGKILL"), STOP_DEADLINE_MS);
      const status = await exited;
      clearTimeout(timer);
      return status;
    },
  };
}
