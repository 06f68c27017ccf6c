// What the mirror view knows about the session it shows, shared by the view,
// the input listeners and the toolbar.
import { invoke } from "./bridge.js";
import { keyPress } from "./keys.js";

export const mirror = {
  serial: null, // the current session; null while none is shown
  renderer: null,
  channel: null, // the video channel bound to the renderer
  detachInput: null,
  detachTransfers: null, // stops the file panel showing this phone's queue
  disconnectPressed: false,
  lastKeyFrameRequest: 0, // kept across sessions
  toggles: { screenOff: false, onTop: false, notifications: false, muted: false },
};

// Fire and forget: input must never wait for the phone, and a lost message is
// better than a stalled gesture.
export function sendControl(msg) {
  if (mirror.serial === null) return;
  invoke("send_control", { serial: mirror.serial, msg }).catch(() => {});
}

export function pressKey(keycode) {
  for (const msg of keyPress(keycode)) sendControl(msg);
}
