// The main window's side of the mirror windows: which phones have one, opening or raising a
// phone's window, and the news of a window's session that the window itself can no longer tell.
import { addToBanner, showBanner } from "./banner.js";
import { invoke, listen } from "./bridge.js";
import { errorText } from "./errors.js";
import { recordingOutcome } from "./formats.js";
import { showPage } from "./shell.js";

let open = new Map(); // mirror window name -> its phone's serial, as the shell last told
let changed = () => {};

export function mirroredSerials() {
  return new Set(open.values());
}

export async function openMirrorWindow(serial, name) {
  try {
    await invoke("window:open_mirror", { serial, title: name });
  } catch (error) {
    showBanner(errorText(error), "error");
  }
}

function setOpen(windows) {
  if (!Array.isArray(windows)) return;
  open = new Map(windows.map(({ window, serial }) => [window, serial]));
  changed();
}

// A session that ended by itself closes its window; its reason is told here. A window the user
// closed left the list before its session ended, so that end says nothing; nor does the end of
// an earlier session of a phone that has a new window.
function onSessionEnded({ serial, reason, window }) {
  if (!open.has(window)) return;
  showPage("devices");
  showBanner(`Disconnected from ${serial}.\n${reason}`, "error");
}

// A recording of a phone whose window is open is told in that window; once the window is gone
// (the recording ended with its session) the home tells it, beside what is already said.
function onRecordingStopped({ paths, error, window }) {
  if (open.has(window)) return;
  const { message, last, failed } = recordingOutcome({ paths: paths ?? [], error: error ?? null });
  addToBanner(last === null ? message : `${message}: ${last}`, failed ? "error" : "info");
}

// onChange runs whenever the set of mirrored phones changes.
export function trackMirrorWindows({ onChange }) {
  changed = onChange;
  listen("mirror-windows", ({ windows }) => setOpen(windows));
  listen("session-ended", onSessionEnded);
  listen("recording-stopped", onRecordingStopped);
  invoke("window:mirrors").then(setOpen, (error) => console.warn("window:mirrors failed:", error));
}
