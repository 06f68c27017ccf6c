// Settings in the web view's local storage under one key. Every change writes
// the whole record back; there is no save button.
import { DEFAULTS, parseSettings } from "./settings_model.js";

const KEY = "settings";

export function loadSettings(storage = globalThis.localStorage) {
  return parseSettings(storage.getItem(KEY));
}

export function saveSettings(changes, storage = globalThis.localStorage) {
  const record = { ...loadSettings(storage), ...changes };
  storage.setItem(KEY, JSON.stringify(record));
  return record;
}

export function resetSettings(storage = globalThis.localStorage) {
  storage.setItem(KEY, JSON.stringify(DEFAULTS));
  return { ...DEFAULTS };
}
