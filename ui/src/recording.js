// The screen recording as the user sees it: the record button, the tag in the
// status bar, and the notice when the back end reports the recording's end.
import { showBanner } from "./banner.js";
import { invoke } from "./bridge.js";
import { errorText } from "./errors.js";
import { escapeHtml } from "./escape.js";
import { elapsedText, recordingName, recordingOutcome } from "./formats.js";
import { mirror } from "./mirror_state.js";
import { reveal } from "./platform_ops.js";
import { statusRecording } from "./status_bar.js";
import { showToast } from "./toast.js";
import { concerns, role } from "./window_role.js";

const TICK_MS = 500;

// null, or { serial, startedAt (wall clock, ms), timer }. Ends only with recording-stopped.
let recording = null;
// The serial whose start_recording is on its way, so a second click does not send another.
let starting = null;
// Set when recording-stopped arrives for the serial being started: that start is already over.
let endedWhileStarting = false;

function recordButton() {
  return document.querySelector('#toolbar [data-act="record"]');
}

function showRecording(on) {
  const button = recordButton();
  button.classList.toggle("recording", on);
  button.dataset.tip = on ? "Stop recording" : "Record screen";
}

function tick() {
  if (recording) statusRecording(elapsedText(Date.now() - recording.startedAt));
}

export async function toggleRecording() {
  if (recording) {
    invoke("stop_recording", { serial: recording.serial }).catch(() => {});
    return;
  }
  const serial = mirror.serial;
  if (serial === null || starting !== null) return;
  starting = serial;
  endedWhileStarting = false;
  try {
    await invoke("start_recording", { serial, name: recordingName() });
  } catch (error) {
    showToast(`Could not start recording: ${escapeHtml(errorText(error))}`);
    return;
  } finally {
    starting = null;
  }
  if (endedWhileStarting) return;
  recording = { serial, startedAt: Date.now(), timer: setInterval(tick, TICK_MS) };
  tick();
  showRecording(true);
}

export function onRecordingStopped(event) {
  const { serial, paths, error } = event;
  if (!concerns(role, event)) return;
  if (recording && recording.serial !== serial) return;
  // Another phone's, mirrored in another window: that window tells it.
  if (!recording && starting !== serial && mirror.serial !== null && mirror.serial !== serial) return;
  if (!recording && starting === serial) endedWhileStarting = true;
  if (recording) clearInterval(recording.timer);
  recording = null;
  showRecording(false);
  statusRecording(null);

  const { message, last, failed } = recordingOutcome({ paths: paths ?? [], error: error ?? null });
  if (mirror.serial !== null) {
    showToast(escapeHtml(message), last === null ? null : () => reveal(last));
  } else {
    // The recording ended with its session: the Devices page tells the outcome.
    showBanner(last === null ? message : `${message}: ${last}`, failed ? "error" : "info");
  }
}
