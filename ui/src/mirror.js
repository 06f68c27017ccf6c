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

function setLoading(text) {
  $("loading").hidden = text === null;
  if (text !== null) $("loading-text").textContent = text;
}

export async function startMirror(serial, name, wireless) {
  if (!ScreenRenderer.supported()) {
    showBanner(NO_WEBCODECS, "error");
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
  statusConnection(wireless);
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

export async function leaveMirror() {
  const serial = mirror.serial;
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

async function onSessionEnded({ serial, reason }) {
  if (serial !== mirror.serial || mirror.disconnectPressed) return;
  await leaveMirror();
  showPage("devices");
  showBanner(`Disconnected from ${serial}.\n${reason}`, "error");
}

function onAudioStatus({ serial, state, message }) {
  if (serial !== mirror.serial || state !== "unavailable") return;
  $("mirror").classList.add("no-audio");
  showToast(`No sound: ${escapeHtml(message ?? "audio is unavailable")}`);
}

export function listenToSessionEvents() {
  listen("session-ended", onSessionEnded);
  listen("audio-status", onAudioStatus);
  listen("recording-stopped", onRecordingStopped);
}
