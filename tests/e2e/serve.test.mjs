// End-to-end: the real `talvio --serve` back end, its loopback bridge and the built page in
// Debian's Chromium.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFile, mkdir, stat, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";
import { brotliDecompressSync } from "node:zlib";
import { refusedByPolicy, tryRefusedActions, watchPolicyReports } from "./page_policy_checks.mjs";
import {
  httpRequest,
  pageInvoke,
  pageInvokeBinary,
  rawUpgrade,
  readShellLog,
  routeBridgeModule,
  scope,
  waitFor,
  WAIT_DEADLINE_MS,
} from "./support.mjs";

const TEST_TIMEOUT_MS = 150_000;
const MiB = 1024 * 1024;

// The served page with its own bridge up, and the bridge module routed for direct calls;
// in a new tab of `context` when given, else in a browser of its own.
async function openApp(s, app, { context } = {}) {
  const page = context ? await context.newPage() : (await s.browser()).page;
  await routeBridgeModule(page, app.port);
  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  return { page };
}

async function exists(file) {
  return stat(file).then(
    () => true,
    (error) => (error.code === "ENOENT" ? false : Promise.reject(error)),
  );
}

// One HTTP answer at the start of `bytes`, or null while it is incomplete.
function parseAnswer(bytes) {
  const end = bytes.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const [statusLine, ...lines] = bytes.subarray(0, end).toString("latin1").split("\r\n");
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(":");
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const length = end + 4 + Number(headers["content-length"] ?? 0);
  if (bytes.length < length) return null;
  const status = Number(/^HTTP\/1\.1 (\d{3}) /.exec(statusLine)?.[1]);
  return { status, headers, body: bytes.subarray(end + 4, length).toString("utf8"), length };
}

// A raw connection, for requests no HTTP client would send; answers are read as they come.
function rawConnection(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    let input = Buffer.alloc(0);
    let ended = false;
    const wakers = new Set();
    const wake = () => wakers.forEach((waker) => waker());
    socket.on("data", (chunk) => {
      input = Buffer.concat([input, chunk]);
      wake();
    });
    // The server's end, a reset or a failed write: nothing more will come either way.
    for (const event of ["end", "close", "error"]) {
      socket.on(event, () => {
        ended = true;
        wake();
      });
    }
    // Resolves with what `take` finds in the input, waiting for more until the deadline.
    const until = (take, what) =>
      new Promise((done, fail) => {
        const timer = setTimeout(() => {
          wakers.delete(check);
          fail(new Error(`Timed out after ${WAIT_DEADLINE_MS} ms waiting for ${what}`));
        }, WAIT_DEADLINE_MS);
        function check() {
          const found = take();
          if (found === undefined) return;
          clearTimeout(timer);
          wakers.delete(check);
          done(found);
        }
        wakers.add(check);
        check();
      });
    socket.once("error", reject);
    socket.once("connect", () =>
      resolve({
        socket,
        write: (data) => socket.write(data),
        ended: () => ended,
        // The next whole answer, or null when the connection ends before one.
        answer: () =>
          until(() => {
            const answer = parseAnswer(input);
            if (answer) {
              input = input.subarray(answer.length);
              return answer;
            }
            return ended ? null : undefined;
          }, "an answer"),
        // The bytes that follow a WebSocket's opening answer, once `count` have come.
        frames: (count) => until(() => (input.length >= count ? input : ended ? input : undefined), "frames"),
        closed: () => until(() => (ended ? true : undefined), "the server to close the connection"),
        close: () => socket.destroy(),
      }),
    );
  });
}

function requestHead(lines) {
  return Buffer.from([...lines, "", ""].join("\r\n"), "latin1");
}

// The most memory the process has held at once, in bytes.
async function peakMemory(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

// Sends a head, then `size` bytes made of `block` (with `tail` after), as fast as the server
// takes them, and stops once the server ends the connection. Resolves with the server's answer.
async function flood(port, { head, block, tail = Buffer.alloc(0), size }) {
  const connection = await rawConnection(port);
  const { socket } = connection;
  connection.write(head);
  for (let sent = 0; sent < size && !connection.ended(); sent += block.length) {
    if (!socket.write(block)) {
      await new Promise((resolve) => {
        socket.once("drain", resolve);
        socket.once("close", resolve);
      });
    }
  }
  if (!connection.ended()) connection.write(tail);
  const answer = await connection.answer();
  connection.close();
  return answer;
}

test("the served page connects and shows its four pages", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await s.browser();
  const pageErrors = [];
  const badResponses = [];
  const policyReports = watchPolicyReports(page);
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("requestfailed", (request) => badResponses.push(`${request.url()}: ${request.failure()?.errorText}`));
  page.on("response", (response) => {
    if (response.status() >= 400) badResponses.push(`${response.url()}: ${response.status()}`);
  });

  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");

  const pages = [
    { name: "devices", label: "Devices" },
    { name: "settings", label: "Settings" },
    { name: "shortcuts", label: "Shortcuts" },
    { name: "about", label: "About" },
  ];
  const labels = await page.$$eval(".sidebar .nav-btn", (buttons) =>
    buttons.map((b) => ({ name: b.dataset.page, label: b.textContent.trim() })),
  );
  assert.deepEqual(labels, pages);
  // The start page is Devices.
  assert.equal(await page.isVisible('section[data-page="devices"]'), true);

  for (const { name, label } of pages) {
    await page.click(`.nav-btn[data-page="${name}"]`);
    const shown = await page.$$eval("section[data-page]", (sections) =>
      sections.filter((section) => !section.hidden).map((section) => section.dataset.page),
    );
    assert.deepEqual(shown, [name], `only ${name} is shown`);
    assert.equal(await page.textContent(`section[data-page="${name}"] h1`), label);
    assert.deepEqual(await page.$$eval(".nav-btn.on", (buttons) => buttons.map((b) => b.dataset.page)), [name]);
  }

  // The About page is open now; its version comes over the bridge.
  await page.waitForFunction(() => document.getElementById("about-version").textContent === "Version 0.2.1");
  assert.equal(await page.isVisible("#about-version"), true);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(badResponses, []);
  assert.deepEqual(policyReports, []);
});

test("output folder commands answer their folder under HOME and create it", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { context } = await s.browser();
  const cases = [
    {
      name: "no user-dirs file",
      userDirs: null,
      want: { screenshot_dir: "Pictures/Talvio", recording_dir: "Videos/Talvio" },
    },
    {
      name: "folders named in user-dirs.dirs",
      userDirs: 'XDG_PICTURES_DIR="$HOME/Bilder"\nXDG_VIDEOS_DIR="$HOME/Filme"\n',
      want: { screenshot_dir: "Bilder/Talvio", recording_dir: "Filme/Talvio" },
    },
    {
      // A folder pointed at HOME is switched off: the files go to Downloads instead.
      name: "switched-off folders",
      userDirs: 'XDG_PICTURES_DIR="$HOME/"\nXDG_VIDEOS_DIR="$HOME"\n',
      want: { screenshot_dir: "Downloads/Talvio", recording_dir: "Downloads/Talvio" },
    },
  ];
  for (const { name, userDirs, want } of cases) {
    const app = await s.talvio();
    if (userDirs !== null) {
      await mkdir(path.join(app.home, ".config"));
      await writeFile(path.join(app.home, ".config", "user-dirs.dirs"), userDirs);
    }
    const { page } = await openApp(s, app, { context });
    const made = new Set();
    for (const [cmd, rel] of Object.entries(want)) {
      const folder = path.join(app.home, rel);
      assert.equal(await exists(folder), made.has(folder), `${name}: ${folder} before ${cmd}`);
      assert.deepEqual(await pageInvoke(page, cmd, {}), { ok: folder }, `${name}: ${cmd}`);
      assert.ok((await stat(folder)).isDirectory(), `${name}: ${cmd} created ${folder}`);
      made.add(folder);
    }
    await page.close();
    await app.stop();
  }
});

test("failed calls come back as the bridge's plain texts and reach nothing", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await openApp(s, app);
  const cases = [
    { cmd: "no_such_command", args: {}, err: 'Unknown command "no_such_command".' },
    { cmd: "window:set_title", args: {}, err: 'window:set_title: missing argument "title".' },
    { cmd: "window:set_title", args: { title: 5 }, err: 'window:set_title: argument "title" must be a string.' },
    {
      cmd: "window:set_always_on_top",
      args: { onTop: "yes" },
      err: 'window:set_always_on_top: argument "onTop" must be a boolean.',
    },
    { cmd: "window:set_size", args: { size: "800x600" }, err: 'window:set_size: argument "size" must be an object.' },
    {
      cmd: "window:set_size",
      args: { size: { width: 0, height: 600 } },
      err: "window:set_size: size needs a width and a height in pixels.",
    },
    { cmd: "save_screenshot", args: {}, err: "expected raw PNG bytes" },
    { cmd: "clipboard:write_image", args: {}, err: "expected raw PNG bytes" },
    { cmd: "opener:open_url", args: { url: "file:///etc/passwd" }, err: "Only web, mail and phone links can be opened." },
    { cmd: "opener:open_url", args: { url: "javascript:alert(1)" }, err: "Only web, mail and phone links can be opened." },
  ];
  for (const { cmd, args, err } of cases) {
    assert.deepEqual(await pageInvoke(page, cmd, args), { err }, `${cmd} ${JSON.stringify(args)}`);
  }
  // Nesting this deep once took the bridge seconds and gigabytes to read: a 16 KB call, written
  // out here since the page's own encoder does not go that deep.
  const deep = await page.evaluate(
    (port) =>
      new Promise((resolve) => {
        const secret = new URLSearchParams(location.hash.slice(1)).get("secret");
        const ws = new WebSocket(`ws://127.0.0.1:${port}/bridge?secret=${secret}`);
        const title = "[".repeat(8000) + "]".repeat(8000);
        ws.onopen = () => ws.send(`{"id": 1, "cmd": "window:set_title", "args": {"title": ${title}}}`);
        ws.onmessage = (event) => {
          ws.close();
          resolve(JSON.parse(event.data));
        };
        ws.onclose = () => resolve({ closed: true });
      }),
    app.port,
  );
  assert.deepEqual(deep, { id: 1, err: "The call is nested more than 32 levels deep." });
  // A call that works afterwards shows the connection survived the failures.
  assert.deepEqual(await pageInvoke(page, "app:version", {}), { ok: "0.2.1" });
  assert.deepEqual(await readShellLog(app.shellLog), []);
  assert.equal(await exists(path.join(app.home, "Pictures")), false, "no screenshot folder was made");
});

test("save_screenshot writes the binary body it is sent", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await openApp(s, app);
  const folder = path.join(app.home, "Pictures", "Talvio");
  const png = await page.screenshot({ type: "png" });
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  const cases = [
    { name: "a page screenshot", bytes: png },
    { name: "an empty body", bytes: Buffer.alloc(0) },
    // Far more than the bridge lets a request hold unread before it became a WebSocket.
    { name: "a large body", bytes: randomBytes(8 * MiB) },
  ];
  for (const { name, bytes } of cases) {
    const before = Date.now();
    const { ok: saved, err } = await pageInvokeBinary(page, "save_screenshot", bytes);
    const after = Date.now();
    assert.equal(err, undefined, `${name}: ${err}`);
    assert.equal(path.dirname(saved), folder, name);
    const match = /^Screenshot-(\d+)\.png$/.exec(path.basename(saved));
    assert.ok(match, `${name}: file name ${path.basename(saved)}`);
    const stamp = Number(match[1]);
    assert.ok(stamp >= before - 1000 && stamp <= after + 1000, `${name}: time stamp ${stamp} not in [${before}, ${after}]`);
    assert.ok((await readFile(saved)).equals(bytes), `${name}: file bytes differ from what was sent`);
  }
});

test("calls with a raw body may come as HTTP POSTs, checked as the WebSocket checks them", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await openApp(s, app);
  const host = `127.0.0.1:${app.port}`;
  const own = `http://${host}`;
  const flipped = app.secret.slice(0, -1) + (app.secret.at(-1) === "0" ? "1" : "0");
  const png = await page.screenshot({ type: "png" });
  // A piece for a transfer that was never begun, and a command no one registered: the answers
  // must be those the WebSocket gives for the same call.
  const stray = Buffer.concat([Buffer.from([0, 0, 0x7a, 0x69, 0, 0, 0, 0, 0, 0, 0, 0]), Buffer.from("piece")]);
  const viaSocket = async (cmd, bytes) => pageInvokeBinary(page, cmd, bytes);
  const post = (cmd, { secret = app.secret, origin = own, length, method = "POST" } = {}) =>
    [
      `${method} /call/${cmd}${secret === null ? "" : `?secret=${secret}`} HTTP/1.1`,
      `Host: ${host}`,
      ...(origin === null ? [] : [`Origin: ${origin}`]),
      ...(length === undefined ? [] : [`Content-Length: ${length}`]),
    ];
  const forbidden = "Forbidden.";
  const cases = [
    { name: "a screenshot saved", cmd: "save_screenshot", body: png, status: 200, saved: png },
    { name: "a piece of no transfer", cmd: "send_file_chunk", body: stray, status: 200, same: true },
    { name: "an unknown command", cmd: "no_such_command", body: stray, status: 200, same: true },
    { name: "no secret", cmd: "save_screenshot", body: png, secret: null, status: 403, text: forbidden },
    { name: "a wrong secret", cmd: "save_screenshot", body: png, secret: flipped, status: 403, text: forbidden },
    { name: "a foreign origin", cmd: "save_screenshot", body: png, origin: "http://evil.example", status: 403, text: forbidden },
    { name: "the app's page via localhost", cmd: "save_screenshot", body: png, origin: `http://localhost:${app.port}`, status: 403, text: forbidden },
    { name: "no Origin", cmd: "save_screenshot", body: png, origin: null, status: 403, text: forbidden },
    // Answered from the head alone: the body is never sent.
    { name: "a body over 2 MiB", cmd: "save_screenshot", length: 2 * MiB + 1, status: 413, text: "A call's body may be 2 MiB at most." },
    { name: "a body without its length", cmd: "save_screenshot", status: 411, text: "A call needs a length." },
    { name: "a GET", cmd: "save_screenshot", method: "GET", status: 405, text: "Calls are made with POST." },
  ];
  for (const { name, cmd, body, secret, origin, method, length, status, text, saved, same } of cases) {
    const connection = await rawConnection(app.port);
    const announced = length ?? (body && method !== "GET" ? body.length : undefined);
    connection.write(requestHead(post(cmd, { secret, origin, method, length: announced })));
    if (body && method !== "GET" && length === undefined) connection.write(body);
    const answer = await connection.answer();
    assert.equal(answer?.status, status, name);
    if (text !== undefined) {
      assert.equal(answer.headers["content-type"], "text/plain; charset=utf-8", name);
      assert.equal(answer.body, `${text}\n`, name);
      assert.equal(answer.headers["access-control-allow-origin"], undefined, `${name}: no page may read it`);
    } else {
      assert.equal(answer.headers["content-type"], "application/json", name);
      assert.equal(answer.headers["access-control-allow-origin"], own, name);
      assert.equal(answer.headers.vary, "Origin", name);
      const reply = JSON.parse(answer.body);
      assert.equal(reply.id, undefined, name);
      if (saved) {
        assert.equal(reply.err, undefined, `${name}: ${reply.err}`);
        assert.ok((await readFile(reply.ok)).equals(saved), `${name}: file bytes differ from what was sent`);
      }
      if (same) {
        const socketReply = await viaSocket(cmd, body);
        assert.equal(typeof socketReply.err, "string", name);
        assert.deepEqual(reply, socketReply, name);
      }
    }
    assert.equal(await connection.closed(), true, `${name}: the connection ends`);
    connection.close();
  }

  // The page's own way: a Blob streamed by Chromium, within the page's policy.
  const reports = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) reports.push(message.text());
  });
  const large = randomBytes(2 * MiB);
  const outcome = await page.evaluate(
    async ([base64, strayBase64]) => {
      const bridge = await import("/__e2e__/bridge.js");
      const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const settle = (promise) =>
        promise.then(
          (ok) => ({ ok }),
          (err) => ({ err: typeof err === "string" ? err : `${err?.name}: ${err?.message}` }),
        );
      return {
        saved: await settle(bridge.postBinary("save_screenshot", new Blob([bytes(base64)]))),
        stray: await settle(bridge.postBinary("send_file_chunk", new Blob([bytes(strayBase64)]))),
        tooLarge: await settle(bridge.postBinary("save_screenshot", new Blob([bytes(base64), new Uint8Array(1)]))),
      };
    },
    [large.toString("base64"), stray.toString("base64")],
  );
  assert.equal(outcome.saved.err, undefined, outcome.saved.err);
  assert.ok((await readFile(outcome.saved.ok)).equals(large), "the page's piece was saved as sent");
  assert.deepEqual(outcome.stray, await viaSocket("send_file_chunk", stray));
  assert.equal(outcome.tooLarge.err, "A call's body may be 2 MiB at most.");
  assert.deepEqual(reports, []);
  // The WebSocket's binary calls still work beside it.
  const { ok: path2, err } = await viaSocket("save_screenshot", png);
  assert.equal(err, undefined, err);
  assert.ok((await readFile(path2)).equals(png));
});

test("platform operations reach the headless stand-in in order", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await openApp(s, app);
  const text = "Grüße, 世界 📱\n\"quoted\"\ttab";
  const calls = [
    { cmd: "window:set_title", args: { title: "Talvio — Pixel 7" }, log: { title: "Talvio — Pixel 7" } },
    { cmd: "clipboard:write_text", args: { text }, log: { text } },
    { cmd: "window:set_size", args: { size: { width: 900, height: 640 } }, log: { width: 900, height: 640 } },
    { cmd: "window:set_always_on_top", args: { onTop: true }, log: { onTop: true } },
    { cmd: "clipboard:write_image", body: Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]), log: { bytes: 7 } },
    { cmd: "opener:open_url", args: { url: "https://example.com/a?b=c" }, log: { url: "https://example.com/a?b=c" } },
    { cmd: "opener:open_url", args: { url: "mailto:help@example.com" }, log: { url: "mailto:help@example.com" } },
    { cmd: "opener:reveal", args: { path: "/tmp/Vidéo 1.mp4" }, log: { path: "/tmp/Vidéo 1.mp4" } },
  ];
  for (const { cmd, args, body } of calls) {
    const result = body ? await pageInvokeBinary(page, cmd, body) : await pageInvoke(page, cmd, args);
    assert.deepEqual(result, { ok: null }, cmd);
  }
  assert.deepEqual(
    await readShellLog(app.shellLog),
    calls.map(({ cmd, log }) => ({ op: cmd, args: log })),
  );
});

test("presses on a drag region itself move the window, presses on its children do not", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await openApp(s, app);

  // A point where the element itself, not one of its children, is hit.
  const pointOn = (selector) =>
    page.evaluate((selector) => {
      const element = document.querySelector(selector);
      const r = element.getBoundingClientRect();
      for (let y = r.bottom - 3; y > r.top; y -= 4) {
        for (let x = r.right - 3; x > r.left; x -= 4) {
          if (document.elementFromPoint(x, y) === element) return { x, y };
        }
      }
      return null;
    }, selector);
  const centreOf = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const press = async ({ x, y }) => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
  };
  // The sidebar's bottom lies under its decorative glow, which must let presses through.
  const sidebar = await page.locator(".sidebar").boundingBox();
  const header = await pointOn('section[data-page="devices"] .page-head');
  assert.ok(header, "the devices header has a bare spot");

  const drag = { op: "window:start_dragging", args: {} };
  const maximize = { op: "window:toggle_maximize", args: {} };
  const sidebarBottom = { x: sidebar.x + sidebar.width / 2, y: sidebar.y + sidebar.height - 20 };
  const steps = [
    { name: "press on a nav button", act: async () => press(await centreOf('.nav-btn[data-page="devices"]')), log: [] },
    { name: "press on the brand text", act: async () => press(await centreOf(".brand-name")), log: [] },
    { name: "press on the sidebar's bottom", act: () => press(sidebarBottom), log: [drag] },
    { name: "double click on a page header", act: () => page.mouse.dblclick(header.x, header.y), log: [drag, drag, maximize] },
  ];
  // Each step is followed by a double click on the sidebar: its maximize line comes over the
  // same connection after anything the step sent, so the log is complete once it shows.
  const fence = [drag, drag, maximize];
  const want = [];
  const maximizes = (lines) => lines.filter((line) => line.op === maximize.op).length;
  for (const { name, act, log } of steps) {
    await act();
    await page.mouse.dblclick(sidebarBottom.x, sidebarBottom.y);
    want.push(...log, ...fence);
    const got = await waitFor(
      async () => {
        const lines = await readShellLog(app.shellLog);
        return maximizes(lines) >= maximizes(want) && lines;
      },
      { what: `the shell log after ${name}` },
    );
    assert.deepEqual(got, want, name);
  }
});

test("the bridge admits only the right secret from the page's own origin", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const own = `http://127.0.0.1:${app.port}`;
  const flipped = app.secret.slice(0, -1) + (app.secret.at(-1) === "0" ? "1" : "0");
  const cases = [
    { name: "right secret and origin", path: `/bridge?secret=${app.secret}`, origin: own, status: 101 },
    { name: "wrong secret", path: `/bridge?secret=${flipped}`, origin: own, status: 403 },
    { name: "secret cut short", path: `/bridge?secret=${app.secret.slice(0, 63)}`, origin: own, status: 403 },
    { name: "secret in upper case", path: `/bridge?secret=${app.secret.toUpperCase()}`, origin: own, status: 403 },
    { name: "empty secret", path: "/bridge?secret=", origin: own, status: 403 },
    { name: "no secret", path: "/bridge", origin: own, status: 403 },
    { name: "foreign origin", path: `/bridge?secret=${app.secret}`, origin: "http://evil.example", status: 403 },
    { name: "localhost origin", path: `/bridge?secret=${app.secret}`, origin: `http://localhost:${app.port}`, status: 403 },
    { name: "https origin", path: `/bridge?secret=${app.secret}`, origin: `https://127.0.0.1:${app.port}`, status: 403 },
    { name: "other port", path: `/bridge?secret=${app.secret}`, origin: `http://127.0.0.1:${app.port === 65535 ? 1 : app.port + 1}`, status: 403 },
    { name: "opaque origin", path: `/bridge?secret=${app.secret}`, origin: "null", status: 403 },
    { name: "no Origin header", path: `/bridge?secret=${app.secret}`, origin: null, status: 403 },
    { name: "another path", path: `/bridge/x?secret=${app.secret}`, origin: own, status: 404 },
  ];
  for (const { name, path: target, origin, status } of cases) {
    assert.equal(await rawUpgrade({ port: app.port, path: target, origin }), status, name);
  }
  // Refusals leave the bridge working.
  assert.equal(await rawUpgrade({ port: app.port, path: `/bridge?secret=${app.secret}`, origin: own }), 101);
});

test("pages the app did not serve cannot open the bridge from Chromium", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await s.browser();

  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html", Connection: "close" });
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  // close() alone would wait for Chromium's idle keep-alive connection.
  s.defer(async () => {
    const closed = new Promise((resolve) => foreign.close(resolve));
    foreign.closeAllConnections();
    await closed;
  });
  const foreignUrl = `http://127.0.0.1:${foreign.address().port}/`;

  const handshakeErrors = new Map(); // socket url -> error texts
  page.on("websocket", (ws) =>
    ws.on("socketerror", (error) => {
      handshakeErrors.set(ws.url(), [...(handshakeErrors.get(ws.url()) ?? []), error]);
    }),
  );
  const bridge = (secret) => `ws://127.0.0.1:${app.port}/bridge?secret=${secret}`;
  const cases = [
    // Controls: the app's page opens the socket, and the secret still matters there.
    { name: "the app's page", at: app.url, socket: bridge(app.secret), opens: true },
    { name: "the app's page, wrong secret", at: app.url, socket: bridge("0".repeat(64)), opens: false, refused: true },
    { name: "a page of another local server", at: foreignUrl, socket: bridge(app.secret), opens: false, refused: true },
    // The same files under another host name are another origin.
    { name: "the app's page via localhost", at: `http://localhost:${app.port}/#secret=${app.secret}`, socket: bridge(app.secret), opens: false, refused: true },
    // Chromium itself keeps this one from the loopback address; it must not open either way.
    { name: "about:blank", at: "about:blank", socket: bridge(app.secret), opens: false },
  ];
  for (const { name, at, socket, opens, refused } of cases) {
    await page.goto(at);
    handshakeErrors.delete(socket);
    const outcome = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const ws = new WebSocket(url);
          ws.onopen = () => {
            ws.close();
            resolve("open");
          };
          ws.onerror = () => resolve("failed");
        }),
      socket,
    );
    assert.equal(outcome, opens ? "open" : "failed", name);
    if (refused) {
      const errors = await waitFor(() => handshakeErrors.get(socket), { what: `the handshake error for ${name}` });
      assert.match(errors.join("\n"), /Unexpected response code: 403/, name);
    }
  }
  // The page's own bridge module, loaded from the wrong origin, gives up too. The bridge does not
  // serve the page under another host name, so the browser is handed the files it serves at its own.
  await page.route(`http://localhost:${app.port}/**`, async (route) => {
    const served = await httpRequest({ port: app.port, path: new URL(route.request().url()).pathname });
    await route.fulfill({ status: served.status, headers: served.headers, body: served.body });
  });
  await page.goto(`http://localhost:${app.port}/#secret=${app.secret}`);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "closed");
});

test("only the page and its assets are served", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const index = await httpRequest({ port: app.port, path: "/" });
  const asset = /src="(\/assets\/index-[^"]+\.js)"/.exec(index.body.toString())[1];
  const own = `http://127.0.0.1:${app.port}`;
  const cases = [
    { path: "/", status: 200 },
    { path: "/index.html", status: 200 },
    { path: "/index.html?x=1", status: 200 },
    { path: asset, status: 200 },
    { path: "/nope", status: 404 },
    { path: "/assets/", status: 404 },
    { path: "/assets", status: 404 },
    { path: "/assets/missing.js", status: 404 },
    { path: `${asset}/x`, status: 404 },
    { path: "/../etc/passwd", status: 404 },
    { path: "/assets/../../etc/passwd", status: 404 },
    { path: "/%2e%2e/etc/passwd", status: 404 },
    { path: "//index.html", status: 404 },
    { path: "/index.html/x", status: 404 },
    { path: "/INDEX.HTML", status: 404 },
    { path: "/favicon.ico", status: 404 },
    { path: "/", method: "POST", status: 405 },
    { path: "/nope", method: "DELETE", status: 405 },
    // The bridge path only ever upgrades: a plain GET is refused or told to upgrade.
    { path: "/bridge", status: 403 },
    { path: `/bridge?secret=${app.secret}`, status: 403 },
    { path: `/bridge?secret=${app.secret}`, headers: { Origin: own }, status: 400 },
  ];
  for (const { path: target, method = "GET", headers = {}, status } of cases) {
    const response = await httpRequest({ port: app.port, path: target, method, headers });
    assert.equal(response.status, status, `${method} ${target}`);
    if (status !== 200) {
      assert.equal(response.headers["content-encoding"], undefined, `${method} ${target}`);
      assert.doesNotMatch(response.body.toString(), /<html|root:/i, `${method} ${target}`);
    }
  }
});

test("Brotli is sent only to clients that accept it", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const index = await httpRequest({ port: app.port, path: "/index.html" });
  const html = index.body.toString("utf8");
  assert.match(html, /<title>Talvio<\/title>/);
  const js = /src="(\/assets\/index-[^"]+\.js)"/.exec(html)[1];
  const css = /href="(\/assets\/index-[^"]+\.css)"/.exec(html)[1];
  const files = [
    { path: "/", type: /^text\/html/ },
    { path: "/index.html", type: /^text\/html/ },
    { path: js, type: /^(text|application)\/javascript/ },
    { path: css, type: /^text\/css/ },
  ];
  const encodings = [
    { accept: null, br: false },
    { accept: "gzip, deflate", br: false },
    { accept: "brotli", br: false },
    { accept: "br", br: true },
    { accept: "gzip, deflate, br", br: true },
    { accept: "gzip;q=1.0, br;q=0.5", br: true },
  ];
  for (const file of files) {
    const plain = await httpRequest({ port: app.port, path: file.path });
    assert.equal(plain.status, 200, file.path);
    assert.match(plain.headers["content-type"], file.type, file.path);
    assert.ok(plain.body.length > 0, file.path);
    for (const { accept, br } of encodings) {
      const what = `${file.path} with Accept-Encoding ${accept}`;
      const response = await httpRequest({
        port: app.port,
        path: file.path,
        headers: accept === null ? {} : { "Accept-Encoding": accept },
      });
      assert.equal(response.status, 200, what);
      assert.equal(response.headers["content-encoding"], br ? "br" : undefined, what);
      assert.equal(Number(response.headers["content-length"]), response.body.length, what);
      assert.match(response.headers.vary ?? "", /Accept-Encoding/i, what);
      const body = br ? brotliDecompressSync(response.body) : response.body;
      assert.ok(body.equals(plain.body), `${what}: body differs from the plain one`);
      if (br) assert.ok(response.body.length < plain.body.length, `${what}: not compressed`);
    }
  }
});

test("a quit signal ends talvio cleanly while a page is connected", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const { context } = await s.browser();
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    const app = await s.talvio();
    const { page } = await openApp(s, app, { context });
    await app.stop(signal); // asserts exit status 0
    await page.waitForFunction(() => document.documentElement.dataset.bridge === "closed");
    assert.deepEqual(await pageInvoke(page, "app:version", {}), {
      err: "The connection to Talvio's back end was lost.",
    });
    await page.close();
  }
});

test("requests the bridge does not serve are refused by their head with a plain answer", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const host = `127.0.0.1:${app.port}`;
  const upgrade = (target, hostName) => [
    `GET ${target} HTTP/1.1`,
    `Host: ${hostName}`,
    "Connection: Upgrade",
    "Upgrade: websocket",
    "Sec-WebSocket-Version: 13",
    `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}`,
    `Origin: http://${host}`,
  ];
  const withBody = "Requests with a body are not accepted.";
  const otherHost = `Only ${host} is served here.`;
  const cases = [
    // The control: the same connection shape, served.
    { name: "a plain request", head: ["GET / HTTP/1.1", `Host: ${host}`], status: 200 },
    { name: "a long body", head: ["POST / HTTP/1.1", `Host: ${host}`, `Content-Length: ${300 * MiB}`], status: 413, text: withBody },
    {
      name: "a long body without the secret",
      head: [`POST /bridge?secret=${"0".repeat(64)} HTTP/1.1`, `Host: ${host}`, `Content-Length: ${300 * MiB}`],
      status: 413,
      text: withBody,
    },
    { name: "a body in chunks", head: ["POST / HTTP/1.1", `Host: ${host}`, "Transfer-Encoding: chunked"], status: 411, text: withBody },
    {
      name: "a head too long",
      head: ["GET / HTTP/1.1", `Host: ${host}`, ...Array.from({ length: 64 }, (_, i) => `X-Filler-${i}: ${"a".repeat(1024)}`)],
      status: 431,
      text: "The request's header is too long.",
    },
    { name: "two lengths", head: ["POST / HTTP/1.1", `Host: ${host}`, "Content-Length: 0", "Content-Length: 0"], status: 400, text: "The request has more than one length." },
    { name: "a length that is no number", head: ["POST / HTTP/1.1", `Host: ${host}`, "Content-Length: 1e3"], status: 400, text: "The request's length is not a number." },
    { name: "a folded header line", head: ["GET / HTTP/1.1", `Host: ${host}`, "X-Note: a", " b"], status: 400, text: "Folded header lines are not accepted." },
    { name: "a header line without a name", head: ["GET / HTTP/1.1", `Host: ${host}`, ": x"], status: 400, text: "A header line has no name." },
    { name: "no Host", head: ["GET / HTTP/1.0"], status: 400, text: "The request names no host." },
    { name: "two Hosts", head: ["GET / HTTP/1.1", `Host: ${host}`, `Host: ${host}`], status: 400, text: "The request names more than one host." },
    { name: "a tunnel", head: [`CONNECT ${host} HTTP/1.1`, `Host: ${host}`], status: 405, text: "Method not allowed." },
    // A page of another site whose name was pointed at 127.0.0.1 sends its own name.
    ...[
      `rebound.example:${app.port}`,
      `localhost:${app.port}`,
      "127.0.0.1",
      `127.0.0.1:${app.port === 65535 ? 1 : app.port + 1}`,
      `[::1]:${app.port}`,
      `127.0.0.1:${app.port}.rebound.example`,
      `127.0.0.1:0${app.port}`,
      "",
    ].map((name) => ({ name: `Host "${name}"`, head: ["GET / HTTP/1.1", `Host: ${name}`], status: 421, text: otherHost })),
    { name: "the bridge's upgrade for another Host", head: upgrade(`/bridge?secret=${app.secret}`, `rebound.example:${app.port}`), status: 421, text: otherHost },
    { name: "the bridge's upgrade", head: upgrade(`/bridge?secret=${app.secret}`, host), status: 101 },
  ];
  for (const { name, head, status, text } of cases) {
    const connection = await rawConnection(app.port);
    connection.write(requestHead(head));
    const answer = await connection.answer();
    assert.equal(answer?.status, status, name);
    if (text !== undefined) {
      assert.equal(answer.headers["content-type"], "text/plain; charset=utf-8", name);
      assert.equal(answer.body, `${text}\n`, name);
      assert.equal(await connection.closed(), true, `${name}: the connection ends`);
    }
    connection.close();
  }
  // Every request on a connection is read through, not only the first.
  const kept = await rawConnection(app.port);
  kept.write(requestHead(["GET / HTTP/1.1", `Host: ${host}`]));
  assert.equal((await kept.answer())?.status, 200, "the first request on a connection");
  kept.write(Buffer.concat([requestHead(["GET / HTTP/1.1", `Host: ${host}`, "Content-Length: 5"]), Buffer.from("[[[[[")]));
  assert.equal((await kept.answer())?.status, 200, "a short body after it");
  kept.write(requestHead(["GET / HTTP/1.1", `Host: rebound.example:${app.port}`]));
  const third = await kept.answer();
  assert.deepEqual([third?.status, third?.body], [421, `${otherHost}\n`], "another Host after that");
  assert.equal(await kept.closed(), true);
  kept.close();
  // Refusals leave the bridge working.
  assert.equal((await httpRequest({ port: app.port, path: "/" })).status, 200);
  assert.equal(await rawUpgrade({ port: app.port, path: `/bridge?secret=${app.secret}`, origin: `http://${host}` }), 101);
});

test("large request bodies and heads do not grow the bridge's memory", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const size = 256 * MiB;
  const filler = Buffer.from(`X-Filler: ${"a".repeat(1012)}\r\n`);
  const cases = [
    {
      name: "a body with its length, without the secret",
      head: (host) => [`POST /bridge?secret=${"0".repeat(64)} HTTP/1.1`, `Host: ${host}`, `Content-Length: ${size}`],
      block: Buffer.alloc(MiB, "x"),
    },
    {
      name: "a body in chunks",
      head: (host) => ["POST / HTTP/1.1", `Host: ${host}`, "Transfer-Encoding: chunked"],
      block: Buffer.concat([Buffer.from(`${(MiB - 8).toString(16)}\r\n`), Buffer.alloc(MiB - 8, "x"), Buffer.from("\r\n")]),
      tail: Buffer.from("0\r\n\r\n"),
    },
    {
      name: "a head without an end",
      head: (host) => ["GET / HTTP/1.1", `Host: ${host}`].map((line) => `${line}\r\n`).join(""),
      block: Buffer.concat(Array.from({ length: 1024 }, () => filler)),
    },
  ];
  for (const { name, head, block, tail } of cases) {
    const app = await s.talvio();
    const host = `127.0.0.1:${app.port}`;
    const before = await peakMemory(app.pid);
    const lines = head(host);
    const answer = await flood(app.port, {
      head: typeof lines === "string" ? Buffer.from(lines) : requestHead(lines),
      block,
      tail,
      size,
    });
    const grown = (await peakMemory(app.pid)) - before;
    assert.ok(grown < size / 16, `${name}: the bridge grew by ${(grown / MiB).toFixed(1)} MiB for ${size / MiB} MiB sent`);
    assert.ok(answer === null || answer.status >= 400, `${name}: answered ${answer?.status}`);
    assert.equal((await httpRequest({ port: app.port, path: "/" })).status, 200, `${name}: the bridge still serves`);
    await app.stop();
  }
});

test("the bridge bounds its open connections and closes idle ones", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const get = requestHead(["GET / HTTP/1.1", `Host: 127.0.0.1:${app.port}`]);
  const held = [];
  s.defer(() => held.forEach((connection) => connection.close()));
  const served = async () => {
    const connection = await rawConnection(app.port);
    connection.write(get);
    return { connection, answer: await connection.answer() };
  };

  // Far more connections than a browser opens; the bound must come first.
  let refused = null;
  while (!refused && held.length < 500) {
    const { connection, answer } = await served();
    if (answer?.status === 200) {
      held.push(connection);
    } else {
      refused = answer;
      assert.equal(await connection.closed(), true);
      connection.close();
    }
  }
  assert.ok(refused, `all of ${held.length} connections were served at once`);
  assert.equal(refused.status, 503);
  assert.equal(refused.body, "Too many connections.\n");

  // A closed connection frees its place.
  held.pop().close();
  const again = await waitFor(
    async () => {
      const { connection, answer } = await served();
      if (answer?.status === 200) return connection;
      connection.close();
      return null;
    },
    { what: "a connection to be served again" },
  );
  held.push(again);

  // Connections left idle are closed by the bridge, so none can hold a place for good.
  for (const connection of held) assert.equal(await connection.closed(), true);
  const { connection, answer } = await served();
  connection.close();
  assert.equal(answer?.status, 200);
});

test("a WebSocket message larger than the bridge takes is refused unread", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const host = `127.0.0.1:${app.port}`;
  const opened = async () => {
    const connection = await rawConnection(app.port);
    connection.write(
      requestHead([
        `GET /bridge?secret=${app.secret} HTTP/1.1`,
        `Host: ${host}`,
        "Connection: Upgrade",
        "Upgrade: websocket",
        "Sec-WebSocket-Version: 13",
        `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}`,
        `Origin: http://${host}`,
      ]),
    );
    assert.equal((await connection.answer())?.status, 101);
    return connection;
  };
  // One text frame of deeply nested JSON, masked with a zero key so that it is sent as is.
  const size = 256 * MiB;
  const frameHead = Buffer.alloc(14);
  frameHead[0] = 0x81;
  frameHead[1] = 0x80 | 127;
  frameHead.writeBigUInt64BE(BigInt(size), 2);

  // The frame's head alone is enough: the bridge closes with "message too big" (1009).
  const told = await opened();
  told.write(frameHead);
  const frames = await told.frames(4);
  assert.equal(frames[0], 0x88, "a close frame");
  assert.equal(frames.readUInt16BE(2), 1009);
  assert.equal(await told.closed(), true);
  told.close();

  // Sent on regardless, the message does not reach the bridge's memory.
  const before = await peakMemory(app.pid);
  const flooding = await opened();
  flooding.write(frameHead);
  const { socket } = flooding;
  for (let sent = 0; sent < size && !flooding.ended(); sent += MiB) {
    if (!socket.write(Buffer.alloc(MiB, sent < size / 2 ? "[" : "]"))) {
      await new Promise((resolve) => {
        socket.once("drain", resolve);
        socket.once("close", resolve);
      });
    }
  }
  assert.equal(await flooding.closed(), true);
  flooding.close();
  const grown = (await peakMemory(app.pid)) - before;
  assert.ok(grown < size / 16, `the bridge grew by ${(grown / MiB).toFixed(1)} MiB for a ${size / MiB} MiB message`);
  assert.equal(await rawUpgrade({ port: app.port, path: `/bridge?secret=${app.secret}`, origin: `http://${host}` }), 101);
});

test("a page of another site whose name leads to this computer cannot read the bridge's page", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  // The other site's name, pointed at 127.0.0.1 after its page was loaded from elsewhere; and
  // Chromium's own guard of the loopback address off, as browsers without one have it.
  const { page } = await s.browser({
    args: [
      "--host-resolver-rules=MAP rebound.test 127.0.0.1",
      "--disable-features=BlockInsecurePrivateNetworkRequests,LocalNetworkAccessChecks",
    ],
  });
  const site = `http://rebound.test:${app.port}`;
  await page.route(`${site}/elsewhere.html`, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>elsewhere</title>" }),
  );
  assert.equal((await page.goto(app.url)).status(), 200, "the page at its own address");

  await page.goto(`${site}/elsewhere.html`);
  const refused = { status: 421, text: `Only 127.0.0.1:${app.port} is served here.\n` };
  for (const target of ["/", "/index.html"]) {
    const read = await page.evaluate(async (target) => {
      const response = await fetch(target);
      return { status: response.status, text: await response.text() };
    }, target);
    assert.deepEqual(read, refused, target);
  }
  assert.equal((await page.goto(`${site}/#secret=${app.secret}`)).status(), 421);
});

test("the served page runs under a policy that admits only its own files and the bridge", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const s = scope(t);
  const app = await s.talvio();
  const { page } = await s.browser();
  const reports = watchPolicyReports(page);
  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "connected");
  assert.deepEqual(reports, [], "the page itself keeps to its policy");

  const elsewhere = app.port === 65535 ? 1 : app.port + 1;
  assert.deepEqual(await tryRefusedActions(page, elsewhere), refusedByPolicy);
  // The bridge stays reachable through all of it.
  assert.equal(await page.evaluate(() => document.documentElement.dataset.bridge), "connected");

  // No other site may show the page in a frame.
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html", Connection: "close" });
    res.end(`<!doctype html><iframe src="${app.url}"></iframe>`);
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  s.defer(async () => {
    const closed = new Promise((resolve) => foreign.close(resolve));
    foreign.closeAllConnections();
    await closed;
  });
  reports.length = 0;
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  await waitFor(() => reports.some((text) => text.includes("frame-ancestors")), { what: "the frame to be refused" });
});
