// The Settings page's controls, and the mode and quality cards of the Devices
// page, all views of the one stored settings record.
import { invoke } from "./bridge.js";
import { reveal } from "./platform_ops.js";
import { CONTROLS, PRESETS, presetOf } from "./settings_model.js";
import { loadSettings, resetSettings, saveSettings } from "./settings_store.js";
import { onPageShown } from "./shell.js";

const $ = (id) => document.getElementById(id);

export function renderSettings(settings = loadSettings()) {
  for (const { id, field, kind } of CONTROLS) {
    const control = $(id);
    if (kind === "select") control.value = String(settings[field]);
    else control.checked = settings[field] === true;
  }
  // Sound on the phone too only matters while sound comes here; its value stays.
  const dup = $("opt-audiodup");
  dup.disabled = settings.audio !== true;
  dup.closest(".switch-row").classList.toggle("disabled", dup.disabled);

  const preset = presetOf(settings);
  for (const card of document.querySelectorAll("[data-preset]")) {
    card.classList.toggle("on", card.dataset.preset === preset);
  }
  const mode = settings.control ? "control" : "view";
  for (const card of document.querySelectorAll("[data-mode]")) {
    card.classList.toggle("on", card.dataset.mode === mode);
  }
}

function store(changes) {
  renderSettings(saveSettings(changes));
}

function fillFolderRows() {
  const rows = [
    { id: "shot-dir", cmd: "screenshot_dir", fallback: "Pictures/Talvio" },
    { id: "rec-dir", cmd: "recording_dir", fallback: "Movies/Talvio" },
  ];
  for (const { id, cmd, fallback } of rows) {
    invoke(cmd).then(
      (path) => ($(id).textContent = path),
      () => ($(id).textContent = fallback),
    );
  }
}

function fillVersionRow() {
  invoke("app:version").then(
    (version) => ($("update-version").textContent = `Talvio ${version}`),
    (error) => console.warn("app:version failed:", error),
  );
}

export function bindSettings() {
  for (const { id, field, kind } of CONTROLS) {
    const control = $(id);
    control.addEventListener("change", () =>
      store({ [field]: kind === "select" ? Number(control.value) : control.checked }),
    );
  }
  for (const card of document.querySelectorAll("[data-preset]")) {
    card.addEventListener("click", () => store({ ...PRESETS[card.dataset.preset] }));
  }
  for (const card of document.querySelectorAll("[data-mode]")) {
    card.addEventListener("click", () => store({ control: card.dataset.mode === "control" }));
  }
  $("settings-reset").addEventListener("click", () => renderSettings(resetSettings()));
  for (const [button, cmd] of [
    ["shot-open", "screenshot_dir"],
    ["rec-open", "recording_dir"],
  ]) {
    $(button).addEventListener("click", () => invoke(cmd).then(reveal, () => {}));
  }
  onPageShown("settings", () => {
    fillFolderRows();
    fillVersionRow();
  });
  renderSettings();
}
