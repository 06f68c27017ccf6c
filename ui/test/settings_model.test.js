import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULTS, PRESETS, parseSettings, presetOf, sessionOptions } from "../src/settings_model.js";
import { loadSettings, resetSettings, saveSettings } from "../src/settings_store.js";

// The web view's storage, reduced to the two calls the store makes.
class MemoryStorage {
  items = new Map();
  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    this.items.set(key, String(value));
  }
}

test("defaults are the balanced preset with the documented switches", () => {
  assert.deepEqual(DEFAULTS, {
    maxSize: 1920,
    bitRate: 8000000,
    maxFps: 60,
    stayAwake: true,
    screenOff: false,
    control: true,
    showTouches: false,
    lockOnClose: false,
    onTop: false,
    audio: true,
    audioDup: false,
    autoUpdate: true,
  });
  assert.equal(presetOf(DEFAULTS), "balanced");
});

test("parseSettings overlays the stored object on the defaults", () => {
  const cases = [
    { name: "nothing stored", text: null, want: DEFAULTS },
    { name: "only maxFps", text: '{"maxFps":30}', want: { ...DEFAULTS, maxFps: 30 } },
    { name: "stored keys win", text: '{"control":false,"maxSize":0}', want: { ...DEFAULTS, control: false, maxSize: 0 } },
    { name: "unknown keys are carried", text: '{"later":"x"}', want: { ...DEFAULTS, later: "x" } },
    { name: "not JSON", text: "{maxFps: 30", want: DEFAULTS },
    { name: "empty text", text: "", want: DEFAULTS },
    { name: "JSON null", text: "null", want: DEFAULTS },
    { name: "JSON array", text: "[1,2]", want: DEFAULTS },
    { name: "JSON number", text: "7", want: DEFAULTS },
  ];
  for (const { name, text, want } of cases) assert.deepEqual(parseSettings(text), want, name);
});

test("the store writes the whole record on every change and keeps bad text until then", () => {
  const storage = new MemoryStorage();
  storage.setItem("settings", "{broken");
  assert.deepEqual(loadSettings(storage), DEFAULTS);
  assert.equal(storage.getItem("settings"), "{broken", "reading leaves the bad text alone");

  saveSettings({ maxSize: 1440 }, storage);
  assert.deepEqual(JSON.parse(storage.getItem("settings")), { ...DEFAULTS, maxSize: 1440 });

  storage.setItem("settings", JSON.stringify({ maxFps: 120, extra: 1 }));
  saveSettings({ audio: false }, storage);
  assert.deepEqual(JSON.parse(storage.getItem("settings")), { ...DEFAULTS, maxFps: 120, extra: 1, audio: false });

  storage.setItem("settings", JSON.stringify({ ...DEFAULTS, autoUpdate: false, maxSize: 800, extra: 1 }));
  assert.deepEqual(resetSettings(storage), DEFAULTS);
  assert.deepEqual(JSON.parse(storage.getItem("settings")), DEFAULTS);
});

test("a preset is selected only when all three of its values match", () => {
  const cases = [
    { name: "smooth", changes: PRESETS.smooth, want: "smooth" },
    { name: "sharp", changes: PRESETS.sharp, want: "sharp" },
    { name: "balanced", changes: PRESETS.balanced, want: "balanced" },
    { name: "1440 px", changes: { maxSize: 1440 }, want: null },
    { name: "smooth at 30 fps", changes: { ...PRESETS.smooth, maxFps: 30 }, want: null },
    { name: "sharp at 24 Mbps", changes: { ...PRESETS.sharp, bitRate: 24000000 }, want: null },
    { name: "numbers stored as text", changes: { maxSize: "1920" }, want: null },
    { name: "other fields do not matter", changes: { control: false, audio: false }, want: "balanced" },
  ];
  for (const { name, changes, want } of cases) assert.equal(presetOf({ ...DEFAULTS, ...changes }), want, name);
});

test("session options carry nine fields and rename lockOnClose", () => {
  const settings = {
    ...DEFAULTS,
    maxSize: 1024,
    bitRate: 4000000,
    maxFps: 30,
    stayAwake: false,
    screenOff: true,
    control: false,
    showTouches: true,
    lockOnClose: true,
    onTop: true,
    audio: false,
    audioDup: true,
    autoUpdate: false,
  };
  assert.deepEqual(sessionOptions(settings), {
    maxSize: 1024,
    bitRate: 4000000,
    maxFps: 30,
    stayAwake: false,
    control: false,
    showTouches: true,
    powerOffOnClose: true,
    audio: false,
    audioDup: true,
  });
});
