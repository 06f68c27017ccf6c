// The persisted settings record and what it means for a session. No DOM here.

export const DEFAULTS = Object.freeze({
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

export const PRESETS = Object.freeze({
  smooth: Object.freeze({ maxSize: 1024, bitRate: 4000000, maxFps: 60 }),
  balanced: Object.freeze({ maxSize: 1920, bitRate: 8000000, maxFps: 60 }),
  sharp: Object.freeze({ maxSize: 0, bitRate: 16000000, maxFps: 60 }),
});

// The Settings page's controls: element id, field, and how its value is read.
export const CONTROLS = Object.freeze([
  { id: "opt-size", field: "maxSize", kind: "select" },
  { id: "opt-bitrate", field: "bitRate", kind: "select" },
  { id: "opt-fps", field: "maxFps", kind: "select" },
  { id: "opt-awake", field: "stayAwake", kind: "switch" },
  { id: "opt-screenoff", field: "screenOff", kind: "switch" },
  { id: "opt-touches", field: "showTouches", kind: "switch" },
  { id: "opt-lock", field: "lockOnClose", kind: "switch" },
  { id: "opt-audio", field: "audio", kind: "switch" },
  { id: "opt-audiodup", field: "audioDup", kind: "switch" },
  { id: "opt-ontop", field: "onTop", kind: "switch" },
  { id: "opt-autoupdate", field: "autoUpdate", kind: "switch" },
]);

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The stored text overlaid on the defaults. Stored keys win, unknown ones are
// carried along; a missing or unreadable text gives the defaults alone.
export function parseSettings(text) {
  if (text == null) return { ...DEFAULTS };
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULTS };
  }
  return isPlainObject(stored) ? { ...DEFAULTS, ...stored } : { ...DEFAULTS };
}

// The name of the preset whose three values all equal the record's, or null.
export function presetOf(settings) {
  for (const [name, values] of Object.entries(PRESETS)) {
    if (Object.entries(values).every(([key, value]) => settings[key] === value)) return name;
  }
  return null;
}

// What start_session receives; screenOff, onTop and autoUpdate stay on this side.
export function sessionOptions(settings) {
  return {
    maxSize: settings.maxSize,
    bitRate: settings.bitRate,
    maxFps: settings.maxFps,
    stayAwake: settings.stayAwake,
    control: settings.control,
    showTouches: settings.showTouches,
    powerOffOnClose: settings.lockOnClose,
    audio: settings.audio,
    audioDup: settings.audioDup,
  };
}
