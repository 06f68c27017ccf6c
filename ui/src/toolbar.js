// The mirror view's toolbar: one table of actions, the toggles' look, and the
// screenshot flow.
import { invokeBinary } from "./bridge.js";
import { errorText } from "./errors.js";
import { escapeHtml } from "./escape.js";
import { chooseFiles } from "./file_drop.js";
import { KEYCODE } from "./keys.js";
import { mirror, pressKey, sendControl } from "./mirror_state.js";
import { reveal, setAlwaysOnTop, writeImage } from "./platform_ops.js";
import { toggleRecording } from "./recording.js";
import { showToast } from "./toast.js";

const TOGGLE_BUTTONS = { screenOff: "screenoff", onTop: "ontop", notifications: "notifications", muted: "mute" };

// Marks the button at once; a failing command never rolls the look back.
export function setToggle(name, on) {
  mirror.toggles[name] = on;
  document.querySelector(`#toolbar [data-act="${TOGGLE_BUTTONS[name]}"]`).classList.toggle("on", on);
}

function flip(name) {
  setToggle(name, !mirror.toggles[name]);
  return mirror.toggles[name];
}

export async function takeScreenshot() {
  const renderer = mirror.renderer;
  if (!renderer) return;
  let png;
  let path;
  try {
    png = await renderer.snapshotPng();
    path = await invokeBinary("save_screenshot", png);
  } catch (error) {
    showToast(`Screenshot failed: ${escapeHtml(errorText(error))}`);
    return;
  }
  const copied = await writeImage(png);
  showToast(`Screenshot saved${copied ? " and copied" : ""}`, () => reveal(path));
}

// mute gets its flow with the sound commands.
const ACTIONS = {
  back: () => {
    sendControl({ type: "backOrScreenOn", action: 0 });
    sendControl({ type: "backOrScreenOn", action: 1 });
  },
  home: () => pressKey(KEYCODE.HOME),
  recents: () => pressKey(KEYCODE.APP_SWITCH),
  volup: () => pressKey(KEYCODE.VOLUME_UP),
  voldown: () => pressKey(KEYCODE.VOLUME_DOWN),
  power: () => pressKey(KEYCODE.POWER),
  rotate: () => sendControl({ type: "rotateDevice" }),
  notifications: () => sendControl({ type: flip("notifications") ? "expandNotifications" : "collapsePanels" }),
  screenshot: takeScreenshot,
  record: toggleRecording,
  sendfiles: () => {
    if (mirror.serial !== null) chooseFiles(mirror.serial);
  },
  screenoff: () => sendControl({ type: "setDisplayPower", on: !flip("screenOff") }),
  ontop: () => setAlwaysOnTop(flip("onTop")),
};

// onDisconnect runs for the Disconnect button, after its flag is set.
export function bindToolbar({ onDisconnect }) {
  document.getElementById("toolbar").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-act]");
    if (!button) return;
    const act = button.dataset.act;
    if (act === "disconnect") {
      mirror.disconnectPressed = true;
      onDisconnect();
    } else {
      ACTIONS[act]?.();
    }
    // Typing goes on reaching the phone after a toolbar click.
    if (mirror.renderer) document.getElementById("screen").focus();
  });
}
