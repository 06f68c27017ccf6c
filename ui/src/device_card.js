// Markup of one device card, built as a string so that an unchanged list can be
// recognised by comparing strings. Every device field is escaped.
import { escapeHtml as esc } from "./escape.js";

const STATE_LABELS = { device: "Ready", unauthorized: "Needs approval", offline: "Offline" };

export function stateLabel(state) {
  return STATE_LABELS[state] ?? String(state);
}

export function shownName(device) {
  return device.model ?? device.serial;
}

// `mirroring`: the phone has a mirror window open, so Mirror brings that window forward.
export function renderDeviceCard(device, mirroring = false) {
  const ready = device.state === "device";
  const serial = esc(device.serial);
  const name = esc(shownName(device));
  const wireless = device.wireless === true;

  const chips = wireless
    ? `<span class="chip chip-on"><span data-icon="wifi"></span>Wi-Fi</span>`
    : `<span class="chip chip-on"><span data-icon="usb"></span>USB</span>` +
      (ready
        ? `<button type="button" class="chip chip-btn" data-act="wifi" data-serial="${serial}" ` +
          `data-tip="Switch this phone to Wi-Fi"><span data-icon="wifi"></span>Wi-Fi</button>`
        : "");
  const hint = device.hint == null ? "" : `<p class="device-hint">${esc(device.hint)}</p>`;
  // Files go only to a phone that is ready; its card then takes drops and offers the chooser.
  const send = ready
    ? `<button type="button" class="btn-quiet btn-icon" data-act="send" data-serial="${serial}" ` +
      `data-tip="Send files…" aria-label="Send files…"><span data-icon="upload"></span></button>`
    : "";
  const dropHint = ready ? `<div class="drop-hint"><span data-icon="upload"></span>Drop to send to ${name}</div>` : "";
  const forget = wireless
    ? `<button type="button" class="btn-quiet btn-icon" data-act="forget" data-serial="${serial}" ` +
      `data-tip="Disconnect Wi-Fi"><span data-icon="unplug"></span></button>`
    : "";

  return (
    `<article class="device-card${ready ? "" : " not-ready"}" data-serial="${serial}">` +
    `<span class="device-art" data-icon="phone-art"></span>` +
    `<div class="device-main">` +
    `<div class="device-title"><span class="device-name">${name}</span>` +
    `<span class="state ${ready ? "state-ok" : "state-warn"}">${esc(stateLabel(device.state))}</span>` +
    (mirroring ? `<span class="state state-live">Mirroring</span>` : "") +
    `</div>` +
    `<div class="device-serial">${serial}</div>` +
    `<div class="chips">${chips}</div>` +
    hint +
    `</div>` +
    `<div class="device-actions">${send}${forget}` +
    `<button type="button" class="btn-primary btn-lg" data-act="mirror" data-serial="${serial}" ` +
    `data-name="${name}" data-wireless="${wireless}"${ready ? "" : " disabled"}>` +
    `<span data-icon="play"></span>${mirroring ? "Show" : "Mirror"}</button>` +
    `</div>` +
    `<div class="transfers" role="status" aria-label="Files sent to ${name}" hidden></div>` +
    dropHint +
    `</article>`
  );
}

// `mirrored`: the serials that have a mirror window.
export function renderDeviceList(devices, mirrored = new Set()) {
  return devices.map((device) => renderDeviceCard(device, mirrored.has(device.serial))).join("");
}
