// Starting, showing and leaving a mirroring session.
import { showBanner } from "./banner.js";
import { Channel, invoke, listen } from "./bridge.js";
import { forceRefresh } from "./devices_page.js";
import { errorText } from "./errors.js";
import { escapeHtml } from "./escape.js";
import { bindDropTarget, queueFor } from "./file_drop.js";
import { fitCanvasSize, fitWindowSize } from "./fit.js";
import { attachInput } from "./input.js";
import { mirror, sendControl } from "./mirror_state.js";
import { setAlwaysOnTop, setInnerSize, setTitle } from "./platform_ops.js";
import { onRecordingStopped } from "./recording.js";
import { ScreenRenderer } from "./renderer.js";
import { sessionOptions } from "./settings_model.js";
import { loadSettings } from "./settings_store.js";
import { showPage, showView } from "./shell.js";
import {
  statusConnection,
  statusFps,
  statusName,
  statusResolution,
  statusViewOnly,
} from "./status_bar.js";
import { hideToast, showToast } from "./toast.js";
import { setToggle } from "./toolbar.js";
import { bindTransferPanel } from "./transfer_panel.js";
import { concerns, role } from "./window_role.js";

const KEY_FRAME_REQUEST_GAP_MS = 1000;
const HOME_SIZE = { width: 1040, height: 760 };
const WAITING_SIZE = { width: 240, height: 520 };
const NO_WEBCODECS = "This system's web view can't decode video (WebCodecs missing). Please update your OS.";

const $ = (id) => document.getElementById(id);

// The screen box: the picture fills it, input and focus go to it.
function setScreenDisplaySize({ width, height }) {
  const box = $("screen");
  box.style.width = `${width}px`;
  box.style.height = `${height}px`;
}

export function fitCanvas() {
  const renderer = mirror.renderer;
  if (!renderer || renderer.width === 0) return;
  const stage = $("stage");
  setScreenDisplaySize(fitCanvasSize(stage.clientWidth, stage.clientHeight, renderer.width, renderer.height));
}

export function fitWindow(width, height) {
  const size = fitWindowSize(screen.availWidth, screen.availHeight, width, height);
  return setInnerSize(size.width, size.height);
}

export function observeStage() {
  new ResizeObserver(fitCanvas).observe($("stage"));
}

function setDeviceName(name) {
  statusName(name);
  $("drop-hint-text").textContent = `Drop to send to ${name}`;
}

// The picture area takes files for the phone it shows.
export function bindMirrorDrops() {
  bindDropTarget($("stage"), () => mirror.serial);
}

// `failed`: the text is why the session could not start, and the spinner gives way to a way out.
function setLoading(text, failed = false) {
  $("loading").hidden = text === null;
  $("loading").classList.toggle("failed", failed);
  $("loading-close").hidden = !failed;
  if (text !== null) $("loading-text").textContent = text;
}

// A mirror window's page only ever shows its phone; a failure to start is told in the window.
function failInWindow(text) {
  setLoading(text, true);
  $("loading-close").focus();
}

// Whether the phone is reached over Wi-Fi, as the device list says.
async function lookUpWireless(serial) {
  const devices = await invoke("list_devices").catch(() => []);
  return Array.isArray(devices) && devices.some((device) => device.serial === serial && device.wireless === true);
}

// `wireless` may be left out: it is then looked up.
export async function startMirror(serial, name, wireless) {
  if (!ScreenRenderer.supported()) {
    if (role.kind === "mirror") failInWindow(NO_WEBCODECS);
    else showBanner(NO_WEBCODECS, "error");
    return;
  }
  showBanner("");
  const settings = loadSettings();
  mirror.serial = serial;
  mirror.disconnectPressed = false;
  showView("mirror");

  const view = $("mirror");
  view.classList.toggle("view-only", !settings.control);
  statusViewOnly(!settings.control);
  setLoading(`Connecting to ${name}…`);
  setDeviceName(name);
  statusResolution(0, 0);
  statusFps(null);
  statusConnection(wireless === true);
  if (wireless === undefined) lookUpWireless(serial).then((found) => mirror.serial === serial && statusConnection(found));
  setScreenDisplaySize(WAITING_SIZE);
  mirror.detachTransfers?.();
  mirror.detachTransfers = bindTransferPanel($("transfers"), queueFor(serial), {
    onDone: (item) => showToast(escapeHtml(item.text)),
  });

  let landscape = null;
  const canAskForKeyFrame = () =>
    settings.control && performance.now() - mirror.lastKeyFrameRequest >= KEY_FRAME_REQUEST_GAP_MS;
  const renderer = new ScreenRenderer($("screen"), {
    onSize(width, height) {
      statusResolution(width, height);
      const nowLandscape = width > height;
      if (nowLandscape !== landscape) {
        landscape = nowLandscape;
        fitWindow(width, height);
      }
      fitCanvas();
    },
    onNeedKeyFrame() {
      if (!canAskForKeyFrame()) return;
      mirror.lastKeyFrameRequest = performance.now();
      sendControl({ type: "resetVideo" });
    },
    canAskForKeyFrame,
    onFirstFrame: () => setLoading(null),
    onFps: (fps) => statusFps(fps),
  });
  mirror.renderer = renderer;
  view.classList.remove("no-audio");

  // Bound to this renderer: a late message of an older session reaches only
  // that session's torn-down renderer.
  const channel = new Channel();
  channel.onmessage = (bytes) => renderer.handle(bytes);
  mirror.channel = channel;

  let result;
  try {
    result = await invoke("start_session", { serial, options: sessionOptions(settings), onVideo: channel });
  } catch (error) {
    if (mirror.serial !== serial || mirror.renderer !== renderer) return;
    if (role.kind === "mirror") {
      tearDown();
      failInWindow(errorText(error));
      return;
    }
    await leaveMirror();
    showBanner(errorText(error), "error");
    return;
  }
  if (mirror.serial !== serial || mirror.renderer !== renderer) {
    // Left while connecting: the stop may have come before the session existed.
    if (mirror.serial !== serial) invoke("stop_session", { serial }).catch(() => {});
    return;
  }

  if (result?.audio === false) view.classList.add("no-audio");
  const deviceName = result?.deviceName || name;
  setDeviceName(deviceName);
  setTitle(deviceName);
  if (settings.onTop) {
    setToggle("onTop", true);
    setAlwaysOnTop(true);
  }
  if (settings.control) {
    mirror.detachInput = attachInput(
      $("screen"),
      () => ({ width: renderer.width, height: renderer.height }),
      sendControl,
      () => mirror.serial === serial,
    );
    setToggle("screenOff", settings.screenOff);
    if (settings.screenOff) sendControl({ type: "setDisplayPower", on: false });
  }
  $("screen").focus();
}

// Ends what the page holds of the session: input, picture, channel, panels, toggles.
function tearDown() {
  mirror.serial = null;
  mirror.detachInput?.();
  mirror.detachInput = null;
  mirror.renderer?.teardown();
  mirror.renderer = null;
  mirror.channel?.close();
  mirror.channel = null;
  mirror.detachTransfers?.();
  mirror.detachTransfers = null;
  hideToast();
  setToggle("notifications", false);
  setToggle("muted", false);
}

// A mirror window closes: the shell ends the session of the page that goes away, and the
// window leaves the main window's list before that, so the home says nothing of it.
export function closeMirrorWindow() {
  tearDown();
  return invoke("window:close").catch((error) => console.warn("window:close failed:", error));
}

export async function leaveMirror() {
  if (role.kind === "mirror") {
    await closeMirrorWindow();
    return;
  }
  const serial = mirror.serial;
  tearDown();
  if (serial !== null) await invoke("stop_session", { serial }).catch(() => {});
  if (mirror.toggles.onTop) {
    setToggle("onTop", false);
    setAlwaysOnTop(false);
  }
  setTitle("Talvio");
  await setInnerSize(HOME_SIZE.width, HOME_SIZE.height);
  showView("home");
  forceRefresh();
}

async function onSessionEnded(event) {
  const { serial, reason } = event;
  if (serial !== mirror.serial || mirror.disconnectPressed || !concerns(role, event)) return;
  // The main window tells why; this window only goes.
  if (role.kind === "mirror") {
    await closeMirrorWindow();
    return;
  }
  await leaveMirror();
  showPage("devices");
  showBanner(`Disconnected from ${serial}.\n${reason}`, "error");
}

function onAudioStatus(event) {
  const { serial, state, message } = event;
  if (serial !== mirror.serial || state !== "unavailable" || !concerns(role, event)) return;
  $("mirror").classList.add("no-audio");
  showToast(`No sound: ${escapeHtml(message ?? "audio is unavailable")}`);
}

export function bindLoadingClose() {
  $("loading-close").addEventListener("click", closeMirrorWindow);
}

export function listenToSessionEvents() {
  listen("session-ended", onSessionEnded);
  listen("audio-status", onAudioStatus);
  listen("recording-stopped", onRecordingStopped);
}
