// The pill at the top of the mirror view: name, connection, resolution, rate, tags.
import { drawIcons } from "./icons.js";

const $ = (id) => document.getElementById(id);

export function statusName(name) {
  $("st-name").textContent = name;
  $("st-name").title = name;
}

export function statusConnection(wireless) {
  const icon = $("st-conn");
  icon.dataset.icon = wireless ? "wifi" : "usb";
  drawIcons(icon.parentElement);
}

export function statusResolution(width, height) {
  $("st-res").textContent = width > 0 ? `${width}×${height}` : "";
}

export function statusFps(fps) {
  $("st-fps").textContent = fps === null ? "– fps" : `${fps} fps`;
}

export function statusViewOnly(viewOnly) {
  $("st-view").hidden = !viewOnly;
}

// elapsed: the recording's time text, or null to hide the tag.
export function statusRecording(elapsed) {
  $("st-rec").hidden = elapsed === null;
  if (elapsed !== null) $("st-rec-time").textContent = elapsed;
}
