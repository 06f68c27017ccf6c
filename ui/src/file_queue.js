// The files on their way to one phone: run one at a time in the order they came, sent in
// slices that the browser streams from disk, with progress, cancel and the back end's texts.
// No DOM: the bridge calls, file reading and timers are passed in.
import { errorText } from "./errors.js";

export const CLEAR_AFTER_MS = 4000;
const HEADER_BYTES = 12;
const FALLBACK_CHUNK = 1 << 20;

const FINISHED = new Set(["done", "failed", "cancelled"]);

const PHASE_TEXT = {
  waiting: "Waiting…",
  starting: "Starting…",
  copying: "Copying…",
  finishing: "Finishing…",
  installing: "Installing…",
  cancelling: "Cancelling…",
  cancelled: "Cancelled.",
};

export function folderText(name) {
  return `${name} is a folder. Talvio sends files only; drop the files inside it.`;
}

export function isFinished(item) {
  return FINISHED.has(item.state);
}

// What a row says: its phase while it runs, the back end's text once it is done or failed.
export function stateText(item) {
  return PHASE_TEXT[item.state] ?? item.text;
}

export function percentDone(item) {
  if (item.size === 0) return item.state === "done" ? 100 : 0;
  return Math.min(100, Math.floor((item.sent * 100) / item.size));
}

// Cancel stays possible until the install or the final rename has started.
export function canCancel(item) {
  return item.state === "waiting" || item.state === "starting" || item.state === "copying";
}

// u32 BE transfer id, u64 BE offset of the bytes in the file, then the bytes: a Blob of the
// file's slice, of no type (a typed one would make the window's request need a preflight).
export function chunkBody(transfer, offset, slice) {
  const head = new Uint8Array(HEADER_BYTES);
  const view = new DataView(head.buffer);
  view.setUint32(0, transfer);
  view.setBigUint64(4, BigInt(offset));
  return new Blob([head, slice]);
}

export function readSlice(file, start, end) {
  return file.slice(start, end).arrayBuffer();
}

// Some drops give a folder as a File of no size and no type, whose read fails at once; only a
// read tells it from an empty file. `entries` are { file, isFolder } with isFolder null when the
// drop could not say. Gives Files and { folder: name } in the drop's order.
export async function sortDropped(entries, read = readSlice) {
  const sorted = [];
  for (const { file, isFolder } of entries) {
    let folder = isFolder === true;
    if (isFolder == null && file.size === 0 && file.type === "") {
      folder = await read(file, 0, 1).then(
        () => false,
        () => true,
      );
    }
    sorted.push(folder ? { folder: file.name } : file);
  }
  return sorted;
}

// serial: the phone. invoke/postBinary: the bridge's. newOwner(): a Channel for one transfer,
// closed when it ends. onChange(items): after every change, with the items shown.
export function createFileQueue({
  serial,
  invoke,
  postBinary,
  newOwner,
  read = readSlice,
  setTimer = setTimeout,
  clearTimer = clearTimeout,
  clearAfterMs = CLEAR_AFTER_MS,
}) {
  let items = [];
  let nextId = 1;
  let running = false;
  let clearTimerId;
  const listeners = new Set();

  function changed() {
    clearTimer(clearTimerId);
    clearTimerId = undefined;
    if (items.length > 0 && items.every(isFinished)) {
      clearTimerId = setTimer(() => {
        clearTimerId = undefined;
        items = items.filter((item) => !isFinished(item));
        notify();
      }, clearAfterMs);
    }
    notify();
  }

  function notify() {
    const shown = items.map((item) => ({ ...item }));
    for (const listener of listeners) listener(shown);
  }

  function update(item, fields) {
    Object.assign(item, fields);
    changed();
  }

  function newItem(name, size, fields) {
    const item = { id: nextId++, name, size, sent: 0, state: "waiting", kind: null, text: "", ...fields };
    items.push(item);
    return item;
  }

  // Entries are Files or { folder: name }; folders are refused in their place.
  function add(entries) {
    for (const entry of entries) {
      if (entry.folder !== undefined) newItem(entry.folder, 0, { state: "failed", text: folderText(entry.folder) });
      else newItem(entry.name, entry.size, { file: entry });
    }
    changed();
    run();
  }

  async function run() {
    if (running) return;
    running = true;
    try {
      for (let item; (item = items.find((i) => i.state === "waiting")); ) await send(item);
    } finally {
      running = false;
    }
  }

  function cancel(id) {
    const item = items.find((i) => i.id === id);
    if (!item || !canCancel(item)) return;
    if (item.state === "waiting") {
      update(item, { state: "cancelled" });
      return;
    }
    // The runner sees the flag after the call it awaits; a known transfer is ended at once.
    update(item, { state: "cancelling" });
    if (item.transfer !== undefined) item.cancelled = endTransfer(item.transfer);
  }

  function endTransfer(transfer) {
    return invoke("cancel_file_transfer", { transfer }).catch(() => {});
  }

  async function send(item) {
    const owner = newOwner();
    try {
      await transfer(item, owner);
    } finally {
      owner.close();
      delete item.file;
    }
  }

  async function transfer(item, owner) {
    update(item, { state: "starting" });
    let begun;
    try {
      begun = await invoke("begin_file_transfer", { serial, file: { name: item.name, size: item.size }, owner });
    } catch (error) {
      if (item.state === "cancelling") update(item, { state: "cancelled" });
      else update(item, { state: "failed", text: errorText(error) });
      return;
    }
    item.transfer = begun.transfer;
    item.kind = begun.kind;
    if (item.state === "cancelling") {
      await endTransfer(item.transfer);
      update(item, { state: "cancelled" });
      return;
    }
    update(item, { state: "copying" });
    const chunkSize = Number.isInteger(begun.chunkSize) && begun.chunkSize > 0 ? begun.chunkSize : FALLBACK_CHUNK;
    if (!(await copy(item, chunkSize))) return;

    update(item, { state: item.kind === "install" ? "installing" : "finishing" });
    try {
      const text = await invoke("finish_file_transfer", { transfer: item.transfer });
      update(item, { state: "done", text: String(text) });
    } catch (error) {
      update(item, { state: "failed", text: errorText(error) });
    }
  }

  // Sends the file's bytes, one chunk in flight. Returns whether the file went through;
  // otherwise the item has ended.
  async function copy(item, chunkSize) {
    const { file, size, transfer } = item;
    for (let offset = 0; offset < size; ) {
      if (item.state === "cancelling") return cancelled(item);
      const end = Math.min(size, offset + chunkSize);
      let answer;
      try {
        answer = await postBinary("send_file_chunk", chunkBody(transfer, offset, file.slice(offset, end)));
      } catch (error) {
        if (item.state === "cancelling") return cancelled(item);
        const failure = typeof error === "string" ? { text: error } : await whyFailed(item, offset, end, error);
        if (failure.unreadable) await endTransfer(transfer);
        update(item, { state: "failed", text: failure.text });
        return false;
      }
      if (item.state === "cancelling") return cancelled(item);
      offset = end;
      update(item, { sent: Number.isInteger(answer?.received) ? answer.received : end });
    }
    return true;
  }

  // A request fails the same way whether the file could not be read or the back end could not
  // be reached; reading the slice tells which.
  async function whyFailed(item, start, end, error) {
    try {
      const buffer = await read(item.file, start, end);
      if (buffer.byteLength !== end - start) throw new Error("the file changed while it was being sent.");
    } catch (readError) {
      return { unreadable: true, text: `Could not read ${item.name}: ${errorText(readError)}` };
    }
    return { text: errorText(error) };
  }

  async function cancelled(item) {
    await item.cancelled;
    update(item, { state: "cancelled" });
    return false;
  }

  return {
    serial,
    add,
    cancel,
    items: () => items.map((item) => ({ ...item })),
    // fn(items) after every change; returns the way to stop listening.
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}
