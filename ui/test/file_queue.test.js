import assert from "node:assert/strict";
import { openAsBlob } from "node:fs";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import {
  CLEAR_AFTER_MS,
  chunkBody,
  createFileQueue,
  folderText,
  isFinished,
  percentDone,
  readSlice,
  sortDropped,
  stateText,
} from "../src/file_queue.js";

const CHUNK = 4;

// A back end that keeps what it is sent the way the real one does: one transfer per begin, bytes
// accepted only at the offset it expects, an .apk installed and anything else saved. `hooks`
// may fail a step (throw its text) or act while a call is out (await, cancel).
class FakeBackEnd {
  log = []; // every call, in order: [cmd, detail]
  transfers = new Map(); // id -> { name, size, bytes, ended }
  nextId = 0x01020300;
  bodies = []; // every chunk's body as sent

  constructor(hooks = {}) {
    this.hooks = hooks;
  }

  invoke = async (cmd, args) => {
    await null;
    if (cmd === "begin_file_transfer") {
      this.log.push([cmd, args.file.name]);
      assert.equal(typeof args.owner?.close, "function", "each transfer has an owner channel");
      assert.equal(args.owner.closed, false, "the owner is open while the transfer runs");
      await this.hooks.begin?.(args);
      const id = this.nextId++;
      this.transfers.set(id, { name: args.file.name, size: args.file.size, bytes: [], ended: false, owner: args.owner });
      const kind = /\.apk$/i.test(args.file.name) ? "install" : "copy";
      return { transfer: id, kind, chunkSize: CHUNK };
    }
    const t = this.transfers.get(args.transfer);
    if (cmd === "finish_file_transfer") {
      this.log.push([cmd, t.name]);
      assert.equal(t.bytes.length, t.size, "finish comes after every byte");
      await this.hooks.finish?.(t);
      t.ended = true;
      return /\.apk$/i.test(t.name) ? `Installed ${t.name}.` : `Saved ${t.name} to Download on the phone.`;
    }
    if (cmd === "cancel_file_transfer") {
      this.log.push([cmd, t?.name]);
      if (t) t.ended = true;
      return null;
    }
    throw new Error(`unknown command ${cmd}`);
  };

  // Reads the body as fetch does, failing as fetch does when it cannot.
  postBinary = async (cmd, blob) => {
    assert.equal(cmd, "send_file_chunk");
    assert.ok(blob instanceof Blob, "a chunk goes as a Blob, read by the browser");
    assert.equal(blob.type, "", "a Blob of no type needs no preflight");
    this.bodies.push(blob);
    let body;
    try {
      body = new Uint8Array(await blob.arrayBuffer());
    } catch {
      throw new TypeError("Failed to fetch");
    }
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    const id = view.getUint32(0);
    const offset = Number(view.getBigUint64(4));
    const bytes = body.subarray(12);
    const t = this.transfers.get(id);
    this.log.push([cmd, t.name, offset, bytes.length]);
    if (t.ended) throw "The transfer has ended.";
    assert.equal(offset, t.bytes.length, "chunks come in order");
    assert.ok(bytes.length > 0 && bytes.length <= CHUNK, "a chunk holds 1..chunkSize bytes");
    await this.hooks.chunk?.(t, offset);
    t.bytes.push(...bytes);
    return { received: t.bytes.length };
  };

  sentOf(name) {
    return [...this.transfers.values()].find((t) => t.name === name);
  }
}

class FakeOwner {
  closed = false;
  close() {
    this.closed = true;
  }
}

function file(name, size, type = "") {
  return new File([Uint8Array.from({ length: size }, (_, i) => (i * 7 + name.length) & 0xff)], name, { type });
}

async function bytesOf(f) {
  return [...new Uint8Array(await f.arrayBuffer())];
}

// Timers that fire only when the test says so.
class FakeTimers {
  timers = new Map();
  next = 1;
  setTimer = (fn, ms) => {
    this.timers.set(this.next, { fn, ms });
    return this.next++;
  };
  clearTimer = (id) => this.timers.delete(id);
  fireAll() {
    const due = [...this.timers.values()];
    this.timers.clear();
    for (const { fn } of due) fn();
  }
}

function setUp(hooks = {}, read = readSlice) {
  const backEnd = new FakeBackEnd(hooks);
  const owners = [];
  const timers = new FakeTimers();
  const queue = createFileQueue({
    serial: "R58M40ABCDE",
    invoke: backEnd.invoke,
    postBinary: backEnd.postBinary,
    newOwner: () => {
      const owner = new FakeOwner();
      owners.push(owner);
      return owner;
    },
    read,
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
  });
  // Every (state, percent) a file went through, as the panel would see it.
  const seen = new Map();
  queue.subscribe((items) => {
    for (const item of items) {
      const steps = seen.get(item.name) ?? [];
      const step = `${item.state} ${percentDone(item)}`;
      if (steps.at(-1) !== step) steps.push(step);
      seen.set(item.name, steps);
    }
  });
  return { backEnd, owners, timers, queue, seen };
}

function idle(queue) {
  return new Promise((resolve) => {
    const check = (items) => {
      if (items.length > 0 && items.every(isFinished)) {
        stop();
        resolve(items);
      }
    };
    const stop = queue.subscribe(check);
    check(queue.items());
  });
}

const outcome = (items) => items.map((item) => [item.name, item.state, stateText(item)]);

test("chunk bodies start with the transfer id (u32 BE) and the offset (u64 BE)", async () => {
  const cases = [
    { transfer: 0, offset: 0, bytes: [], want: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
    { transfer: 0x01020304, offset: 5, bytes: [0xaa, 0xbb], want: [1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 5, 0xaa, 0xbb] },
    // Past 4 GiB the high word of the offset is in use.
    { transfer: 0xffffffff, offset: 2 ** 32 + 0x0a0b, bytes: [9], want: [255, 255, 255, 255, 0, 0, 0, 1, 0, 0, 0x0a, 0x0b, 9] },
    { transfer: 7, offset: 3 * 2 ** 40 + 1, bytes: [], want: [0, 0, 0, 7, 0, 0, 3, 0, 0, 0, 0, 1] },
  ];
  for (const { transfer, offset, bytes, want } of cases) {
    const body = chunkBody(transfer, offset, new Blob([Uint8Array.from(bytes)]));
    assert.equal(body.type, "", `${transfer} @ ${offset}`);
    assert.deepEqual([...new Uint8Array(await body.arrayBuffer())], want, `${transfer} @ ${offset}`);
  }
});

test("files run one after another in drop order, in slices, with progress up to the back end's text", async () => {
  const { backEnd, owners, queue, seen } = setUp();
  const files = [file("notes.txt", 10), file("empty.dat", 0), file("Game.APK", 9)];
  queue.add(files);
  const items = await idle(queue);

  assert.deepEqual(outcome(items), [
    ["notes.txt", "done", "Saved notes.txt to Download on the phone."],
    ["empty.dat", "done", "Saved empty.dat to Download on the phone."],
    ["Game.APK", "done", "Installed Game.APK."],
  ]);
  assert.deepEqual(backEnd.log, [
    ["begin_file_transfer", "notes.txt"],
    ["send_file_chunk", "notes.txt", 0, 4],
    ["send_file_chunk", "notes.txt", 4, 4],
    ["send_file_chunk", "notes.txt", 8, 2],
    ["finish_file_transfer", "notes.txt"],
    ["begin_file_transfer", "empty.dat"],
    ["finish_file_transfer", "empty.dat"],
    ["begin_file_transfer", "Game.APK"],
    ["send_file_chunk", "Game.APK", 0, 4],
    ["send_file_chunk", "Game.APK", 4, 4],
    ["send_file_chunk", "Game.APK", 8, 1],
    ["finish_file_transfer", "Game.APK"],
  ]);
  for (const f of files) assert.deepEqual(backEnd.sentOf(f.name).bytes, await bytesOf(f), f.name);
  assert.deepEqual(seen.get("notes.txt"), [
    "waiting 0",
    "starting 0",
    "copying 0",
    "copying 40",
    "copying 80",
    "copying 100",
    "finishing 100",
    "done 100",
  ]);
  assert.deepEqual(seen.get("empty.dat"), ["waiting 0", "starting 0", "copying 0", "finishing 0", "done 100"]);
  assert.deepEqual(seen.get("Game.APK"), [
    "waiting 0",
    "starting 0",
    "copying 0",
    "copying 44",
    "copying 88",
    "copying 100",
    "installing 100",
    "done 100",
  ]);
  assert.equal(owners.length, 3);
  assert.ok(owners.every((owner) => owner.closed), "each owner channel is closed when its file ends");
});

test("a file is sent as slices of itself that the browser reads, never read by the page", async () => {
  const reads = [];
  const read = (f, start, end) => {
    reads.push(`${start}-${end}`);
    return readSlice(f, start, end);
  };
  const { backEnd, queue } = setUp({}, read);
  const big = file("big.bin", 13);
  queue.add([big]);
  await idle(queue);
  assert.deepEqual(reads, []);
  assert.deepEqual(
    backEnd.bodies.map((body) => body.size),
    [12 + 4, 12 + 4, 12 + 4, 12 + 1],
  );
  assert.deepEqual(backEnd.sentOf("big.bin").bytes, await bytesOf(big));
});

test("cancel mid-copy ends the transfer at once and sends no further chunk; the next file runs", async () => {
  // Cancelled while a middle chunk is out, and while the last one is (no finish may follow).
  for (const at of [4, 16]) {
    let queue;
    let logAtCancel;
    const { backEnd, queue: q } = setUp({
      chunk: async (t, offset) => {
        if (t.name !== "movie.mp4" || offset !== at) return;
        queue.cancel(queue.items()[0].id);
        assert.equal(queue.items()[0].state, "cancelling");
        await new Promise((resolve) => setImmediate(resolve));
        logAtCancel = backEnd.log.slice();
      },
    });
    queue = q;
    queue.add([file("movie.mp4", 20), file("next.txt", 3)]);
    const items = await idle(queue);
    assert.deepEqual(outcome(items), [
      ["movie.mp4", "cancelled", "Cancelled."],
      ["next.txt", "done", "Saved next.txt to Download on the phone."],
    ]);
    // The cancel went out while the chunk was still on its way.
    assert.deepEqual(logAtCancel.at(-1), ["cancel_file_transfer", "movie.mp4"], `at ${at}`);
    const movie = backEnd.log.filter(([, name]) => name === "movie.mp4");
    const chunks = [];
    for (let offset = 0; offset <= at; offset += CHUNK) chunks.push(["send_file_chunk", "movie.mp4", offset, CHUNK]);
    assert.deepEqual(movie, [["begin_file_transfer", "movie.mp4"], ...chunks, ["cancel_file_transfer", "movie.mp4"]], `at ${at}`);
  }
});

test("cancelling a file before it starts drops it; cancelling while it begins ends it once begun", async () => {
  let queue;
  const { backEnd, queue: q } = setUp({
    begin: ({ file: f }) => {
      if (f.name !== "second.txt") return;
      const [, second, third] = queue.items();
      queue.cancel(second.id);
      queue.cancel(third.id);
    },
  });
  queue = q;
  queue.add([file("first.txt", 2), file("second.txt", 2), file("third.txt", 2), file("fourth.txt", 2)]);
  const items = await idle(queue);
  assert.deepEqual(outcome(items), [
    ["first.txt", "done", "Saved first.txt to Download on the phone."],
    ["second.txt", "cancelled", "Cancelled."],
    ["third.txt", "cancelled", "Cancelled."],
    ["fourth.txt", "done", "Saved fourth.txt to Download on the phone."],
  ]);
  assert.deepEqual(
    backEnd.log.filter(([, name]) => name === "second.txt" || name === "third.txt"),
    [
      ["begin_file_transfer", "second.txt"],
      ["cancel_file_transfer", "second.txt"],
    ],
  );
});

test("a failing file ends with its text, and the next file still runs", async () => {
  const UNAUTHORIZED = "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set";
  const FULL = "cat: write: No space left on device";
  const NOT_APK =
    "adb: failed to install /tmp/x/bad.apk: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl1234.tmp/base.apk]";
  const cases = [
    { name: "begin refused", hooks: { begin: () => Promise.reject(UNAUTHORIZED) }, text: UNAUTHORIZED, cancelled: false, chunks: [] },
    {
      name: "chunk refused",
      hooks: { chunk: (t, offset) => (offset === 4 ? Promise.reject(FULL) : undefined) },
      text: FULL,
      cancelled: false,
      chunks: [0, 4],
    },
    { name: "finish refused", hooks: { finish: () => Promise.reject(NOT_APK) }, text: NOT_APK, cancelled: false, chunks: [0, 4, 8] },
    // A file on disk that goes away or shrinks after the first chunk: its next chunk cannot be
    // read, and the text says so in the words of a read of that slice.
    {
      name: "file unreadable",
      onDisk: (where) => ({ chunk: (t, offset) => (offset === 0 ? fs.rm(where) : undefined) }),
      text: (why) => `Could not read bad.apk: ${why}`,
      cancelled: true,
      chunks: [0],
    },
    {
      name: "file shrunk",
      onDisk: (where) => ({ chunk: (t, offset) => (offset === 0 ? fs.truncate(where, 6) : undefined) }),
      text: (why) => `Could not read bad.apk: ${why}`,
      cancelled: true,
      chunks: [0],
    },
    // The request itself fails with the file still readable: the failure's own text.
    {
      name: "back end unreachable",
      hooks: { chunk: (t, offset) => (offset === 4 ? Promise.reject(new TypeError("Failed to fetch")) : undefined) },
      text: "Failed to fetch",
      cancelled: false,
      chunks: [0, 4],
    },
  ];
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), "file-queue-"));
  for (const { name, hooks: given = {}, onDisk, text: wanted, cancelled, chunks: sentChunks } of cases) {
    let bad = file("bad.apk", 10);
    let hooks = given;
    if (onDisk) {
      const where = path.join(dir, name.replaceAll(" ", "-"));
      await fs.writeFile(where, Buffer.from(await bad.arrayBuffer()));
      bad = new File([await openAsBlob(where)], "bad.apk");
      hooks = onDisk(where);
    }
    const failing = (step) => async (arg, offset) => {
      const target = arg.file?.name ?? arg.name;
      if (target === "bad.apk") await step(arg, offset);
    };
    const guarded = Object.fromEntries(Object.entries(hooks).map(([key, step]) => [key, failing(step)]));
    const { backEnd, owners, queue } = setUp(guarded);
    const after = file("after.txt", 6);
    queue.add([bad, after]);
    const items = await idle(queue);
    const text = typeof wanted === "function" ? wanted(await readSlice(bad, 4, 8).then(() => "(readable)", (e) => e.message)) : wanted;
    assert.deepEqual(
      outcome(items),
      [
        ["bad.apk", "failed", text],
        ["after.txt", "done", "Saved after.txt to Download on the phone."],
      ],
      name,
    );
    const cancels = backEnd.log.filter(([cmd]) => cmd === "cancel_file_transfer");
    assert.deepEqual(cancels, cancelled ? [["cancel_file_transfer", "bad.apk"]] : [], name);
    const chunks = backEnd.log.filter(([cmd, f]) => cmd === "send_file_chunk" && f === "bad.apk").map(([, , offset]) => offset);
    assert.deepEqual(chunks, sentChunks, `${name}: no chunk after the failure`);
    assert.deepEqual(backEnd.sentOf("after.txt").bytes, await bytesOf(after), name);
    assert.ok(owners.every((owner) => owner.closed), name);
  }
  await fs.rm(dir, { recursive: true, force: true });
});

test("folders are refused in their place in the drop", async () => {
  const { backEnd, queue } = setUp();
  queue.add([file("a.txt", 1), { folder: "Holiday photos" }, file("b.txt", 1)]);
  const items = await idle(queue);
  assert.deepEqual(outcome(items), [
    ["a.txt", "done", "Saved a.txt to Download on the phone."],
    ["Holiday photos", "failed", "Holiday photos is a folder. Talvio sends files only; drop the files inside it."],
    ["b.txt", "done", "Saved b.txt to Download on the phone."],
  ]);
  assert.equal(folderText("x"), "x is a folder. Talvio sends files only; drop the files inside it.");
  assert.ok(!backEnd.log.some(([, name]) => name === "Holiday photos"), "a folder never reaches the back end");
});

test("the list clears a while after the last file finished, not while one runs", async () => {
  let queue;
  let release;
  const { timers, queue: q } = setUp({
    chunk: (t) => (t.name === "slow.bin" ? new Promise((resolve) => (release = resolve)) : undefined),
  });
  queue = q;
  let shown = [];
  queue.subscribe((items) => (shown = items));
  queue.add([file("one.txt", 2)]);
  await idle(queue);
  assert.deepEqual([...timers.timers.values()].map((t) => t.ms), [CLEAR_AFTER_MS]);

  // A new drop before the list cleared keeps the finished row until everything is done.
  queue.add([file("slow.bin", 2)]);
  assert.equal(timers.timers.size, 0);
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(shown.map((item) => item.state), ["done", "copying"]);
  release();
  await idle(queue);
  assert.equal(timers.timers.size, 1);
  timers.fireAll();
  assert.deepEqual(shown, []);
  assert.deepEqual(queue.items(), []);
});

test("a dropped entry is a folder when the drop says so, or when it is a File of no size and no type that cannot be read", async () => {
  const cases = [
    { entry: { file: file("Music", 0), isFolder: true }, readable: true, want: "folder", reads: 0 },
    { entry: { file: file("empty", 0), isFolder: false }, readable: false, want: "file", reads: 0 },
    { entry: { file: file("Docs", 0), isFolder: null }, readable: false, want: "folder", reads: 1 },
    { entry: { file: file("blank", 0), isFolder: null }, readable: true, want: "file", reads: 1 },
    { entry: { file: file("a.txt", 0, "text/plain"), isFolder: null }, readable: false, want: "file", reads: 0 },
    { entry: { file: file("data.bin", 5), isFolder: null }, readable: false, want: "file", reads: 0 },
  ];
  for (const { entry, readable, want, reads } of cases) {
    let count = 0;
    const read = async () => {
      count++;
      if (!readable) throw new DOMException("could not be read", "NotReadableError");
      return new ArrayBuffer(0);
    };
    const [sorted] = await sortDropped([entry], read);
    const name = entry.file.name;
    if (want === "folder") assert.deepEqual(sorted, { folder: name }, name);
    else assert.equal(sorted, entry.file, name);
    assert.equal(count, reads, name);
  }
  const mixed = [
    { file: file("x", 3), isFolder: false },
    { file: file("dir", 0), isFolder: true },
    { file: file("y", 1), isFolder: null },
  ];
  const sorted = await sortDropped(mixed, readSlice);
  assert.deepEqual(sorted.map((e) => e.folder ?? e.name), ["x", "dir", "y"]);
});
