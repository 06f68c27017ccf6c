// Files reaching a phone from the user: dropped on a target, or picked with "Send files…".
// Each phone has one queue for the life of the page, so its transfers go on whichever view
// is shown.
import { Channel, invoke, postBinary } from "./bridge.js";
import { createFileQueue, sortDropped } from "./file_queue.js";

const queues = new Map(); // serial -> queue
let chooserSerial = null;

export function queueFor(serial) {
  let queue = queues.get(serial);
  if (!queue) {
    queue = createFileQueue({ serial, invoke, postBinary, newOwner: () => new Channel() });
    queues.set(serial, queue);
  }
  return queue;
}

const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).includes("Files");

const isEditable = (target) => target instanceof Element && target.closest("input, textarea, [contenteditable]") !== null;

// A drop's items can be read only during its event. Each entry says whether it is a folder,
// or null where the drop cannot tell.
function droppedEntries(dataTransfer) {
  const items = Array.from(dataTransfer.items ?? []).filter((item) => item.kind === "file");
  if (items.length === 0) return Array.from(dataTransfer.files ?? [], (file) => ({ file, isFolder: null }));
  const entries = [];
  for (const item of items) {
    const entry = item.webkitGetAsEntry?.() ?? null;
    const file = item.getAsFile();
    if (file) entries.push({ file, isFolder: entry === null ? null : entry.isDirectory });
  }
  return entries;
}

// entries: Files, or { file, isFolder } from a drop; they join the phone's queue in this order.
export async function sendFiles(serial, entries) {
  const sorted = await sortDropped(entries.map((entry) => (entry instanceof File ? { file: entry, isFolder: false } : entry)));
  queueFor(serial).add(sorted);
}

// Only a drop on a target sends anything; anywhere else the browser would open the file in
// place of the page, which in the window would leave Talvio. Text may still be dropped on fields.
export function preventStrayDrops(root = window) {
  root.addEventListener("dragover", (event) => {
    if (event.defaultPrevented || (isEditable(event.target) && !carriesFiles(event))) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  });
  root.addEventListener("drop", (event) => {
    if (!isEditable(event.target) || carriesFiles(event)) event.preventDefault();
  });
}

// Marks the element while files are dragged over it and sends dropped files to the phone that
// serialNow() names; it gives null while the element takes no files.
export function bindDropTarget(element, serialNow) {
  let depth = 0; // enters minus leaves: children fire their own pairs
  const over = (on) => element.classList.toggle("drop-over", on);
  const wanted = (event) => carriesFiles(event) && serialNow() !== null;

  element.addEventListener("dragenter", (event) => {
    if (!wanted(event)) return;
    event.preventDefault();
    depth += 1;
    over(true);
  });
  element.addEventListener("dragover", (event) => {
    if (!wanted(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    over(true);
  });
  element.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) over(false);
  });
  element.addEventListener("drop", (event) => {
    depth = 0;
    over(false);
    const serial = serialNow();
    if (!carriesFiles(event) || serial === null) return;
    event.preventDefault();
    sendFiles(serial, droppedEntries(event.dataTransfer));
  });
}

// The system's file chooser, for the phone named at the click.
export function chooseFiles(serial) {
  const input = document.getElementById("send-files");
  chooserSerial = serial;
  input.value = "";
  input.click();
}

export function bindFileChooser() {
  const input = document.getElementById("send-files");
  input.addEventListener("change", () => {
    const files = Array.from(input.files ?? []);
    input.value = "";
    if (chooserSerial !== null && files.length > 0) sendFiles(chooserSerial, files);
  });
}
