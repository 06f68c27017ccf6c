// The Devices page: the polled device list, the card actions and the wireless form.
import { showBanner } from "./banner.js";
import { invoke } from "./bridge.js";
import { renderDeviceList } from "./device_card.js";
import { createDevicePoller } from "./device_poll.js";
import { bindDropTarget, chooseFiles, queueFor } from "./file_drop.js";
import { drawIcons } from "./icons.js";
import { isPageShown, onPageShown } from "./shell.js";
import { bindTransferPanel } from "./transfer_panel.js";

export const POLL_INTERVAL_MS = 2000;

let lastMarkup = ""; // what the list shows; "" forces the next refresh to redraw
let startMirror = () => {};
let mirrored = () => new Set(); // the phones shown in a mirror window
let unbindPanels = []; // the cards' file panels, bound again with each redraw

const $ = (id) => document.getElementById(id);

async function showDevices() {
  if (!isPageShown("devices")) return;
  let devices;
  try {
    devices = await invoke("list_devices");
  } catch (error) {
    showBanner(error, "error");
    return;
  }
  if (!Array.isArray(devices)) return;
  $("device-start").hidden = true;
  $("device-setup").hidden = devices.length !== 0;
  const markup = renderDeviceList(devices, mirrored());
  if (markup === lastMarkup) return; // leave focus, hover and pending texts alone
  const list = $("device-list");
  list.innerHTML = markup;
  lastMarkup = markup;
  drawIcons(list);
  bindCards(list);
}

// A ready phone's card takes dropped files and shows that phone's transfers.
function bindCards(list) {
  for (const unbind of unbindPanels) unbind();
  unbindPanels = [];
  for (const card of list.querySelectorAll(".device-card")) {
    const serial = card.dataset.serial;
    unbindPanels.push(bindTransferPanel(card.querySelector(".transfers"), queueFor(serial)));
    if (!card.classList.contains("not-ready")) bindDropTarget(card, () => serial);
  }
}

// Listings never overlap, so an answer is never older than the list it replaces.
const poller = createDevicePoller({ refresh: showDevices, intervalMs: POLL_INTERVAL_MS });

export function refreshDevices() {
  poller.refreshNow();
}

// Redraws the list from the next answer, even when it is unchanged.
export function forceRefresh() {
  lastMarkup = "";
  refreshDevices();
}

async function onCardClick(event) {
  const button = event.target.closest("button[data-act]");
  if (!button || button.disabled) return;
  const { act, serial } = button.dataset;
  if (act === "send") {
    chooseFiles(serial);
  } else if (act === "mirror") {
    startMirror(serial, button.dataset.name || serial, button.dataset.wireless === "true");
  } else if (act === "wifi") {
    button.disabled = true;
    button.textContent = "Switching…";
    try {
      const address = await invoke("enable_wireless", { serial });
      showBanner(`Connected over Wi-Fi at ${address}. You can unplug the cable now.`, "info");
    } catch (error) {
      showBanner(error, "error");
    }
    forceRefresh();
  } else if (act === "forget") {
    try {
      await invoke("disconnect_wireless", { address: serial });
    } catch (error) {
      showBanner(error, "error");
    }
    refreshDevices();
  }
}

async function onWifiSubmit(event) {
  event.preventDefault();
  const field = $("wifi-address");
  const address = field.value.trim();
  if (address === "") return;
  try {
    const connected = await invoke("connect_wireless", { address });
    showBanner(`Connected to ${connected}.`, "info");
    field.value = "";
  } catch (error) {
    showBanner(error, "error");
  }
  refreshDevices();
}

// onMirror(serial, name, wireless) starts a session from a card's Mirror button; mirrored()
// names the phones whose card says they are mirrored.
export function bindDevicesPage({ onMirror, mirrored: mirroredNow }) {
  startMirror = onMirror;
  mirrored = mirroredNow;
  $("devices-refresh").addEventListener("click", forceRefresh);
  $("device-list").addEventListener("click", onCardClick);
  $("wifi-form").addEventListener("submit", onWifiSubmit);
  onPageShown("devices", forceRefresh);
}

// Polls for the life of the page; a poll skips while the page is hidden. The first call comes
// from showing the page.
export function startPolling() {
  poller.start();
}
