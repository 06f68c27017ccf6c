// The main window's side of the mirror windows: which phones have one, opening or raising a
// phone's window, and the news of a window's session that the window itself can no longer tell.
import { addToBanner, showBanner } from "./banner.js";
import { invoke, listen } from "./bridge.js";
import { errorText } from "./errors.js";
import { recordingOutcome } from "./formats.js";
import { showPage } from "./shell.js";

let mirrored = new Set(); // serials with a mirror window, as the shell last told
let changed = () => {};

export function mirroredSerials() {
  return mirrored;
}

export async function openMirrorWindow(serial, name) {
  try {
    await invoke("window:open_mirror", { serial, title: name });
  } catch (error) {
    showBanner(errorText(error), "error");
  }
}

function setMirrored(serials) {
  if (!Array.isArray(serials)) return;
  mirrored = new Set(serials);
  changed();
}

// A session that ended by itself closes its window; its reason is told here. A window the user
// closed left the list before its session ended, so that end says nothing.
function onSessionEnded({ serial, reason }) {
  if (!mirrored.has(serial)) return;
  showPage("devices");
  showBanner(`Disconnected from ${serial}.\n${reason}`, "error");
}

// A recording of a phone whose window is open is told in that window; once the window is gone
// (the recording ended with its session) the home tells it, beside what is already said.
function onRecordingStopped({ serial, paths, error }) {
  if (mirrored.has(serial)) return;
  const { message, last, failed } = recordingOutcome({ paths: paths ?? [], error: error ?? null });
  addToBanner(last === null ? message : `${message}: ${last}`, failed ? "error" : "info");
}

// onChange runs whenever the set of mirrored phones changes.
export function trackMirrorWindows({ onChange }) {
  changed = onChange;
  listen("mirror-windows", ({ serials }) => setMirrored(serials));
  listen("session-ended", onSessionEnded);
  listen("recording-stopped", onRecordingStopped);
  invoke("window:mirrors").then(setMirrored, (error) => console.warn("window:mirrors failed:", error));
}
