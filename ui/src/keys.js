// Android key codes and the decision of what a key event sends. Pure.

export const KEYCODE = Object.freeze({
  HOME: 3,
  VOLUME_UP: 24,
  VOLUME_DOWN: 25,
  POWER: 26,
  APP_SWITCH: 187,
});

export const META_SHIFT = 0x41;
export const META_ALT = 0x12;
export const META_CTRL = 0x3000;

const FIXED = {
  Enter: 66,
  NumpadEnter: 160,
  Backspace: 67,
  Delete: 112,
  Tab: 61,
  Escape: 111,
  ArrowUp: 19,
  ArrowDown: 20,
  ArrowLeft: 21,
  ArrowRight: 22,
  Home: 122,
  End: 123,
  PageUp: 92,
  PageDown: 93,
  Insert: 124,
  Space: 62,
};

// Physical key (KeyboardEvent.code) to Android key code, or undefined.
export function androidKeycode(code) {
  if (Object.hasOwn(FIXED, code)) return FIXED[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return 29 + (m[1].charCodeAt(0) - 65);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 7 + Number(m[1]);
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return 130 + Number(m[1]);
  return undefined;
}

export function metaState({ shiftKey, altKey, ctrlKey }) {
  return (shiftKey ? META_SHIFT : 0) + (altKey ? META_ALT : 0) + (ctrlKey ? META_CTRL : 0);
}

// What a key event means for the phone, from its plain fields:
//   { send: null, cancel: false }  leave the event to the web view
//   { send: null, cancel: true }   swallow it (key up of a typed character)
//   { send: msg, cancel: true }    swallow it and send msg
// `mac` says whether Command (Meta) is the paste modifier; elsewhere the system
// owns the Meta key, so Ctrl+Shift+V is left to raise the paste event instead.
export function keyDecision(event, { mac = false } = {}) {
  const leave = { send: null, cancel: false };
  if (event.metaKey) return leave;
  if (!mac && event.ctrlKey && event.shiftKey && !event.altKey && event.code === "KeyV") return leave;
  const down = event.type === "keydown";
  if (typeof event.key === "string" && event.key.length === 1 && !event.ctrlKey && !event.altKey) {
    return { send: down ? { type: "text", text: event.key } : null, cancel: true };
  }
  const keycode = androidKeycode(event.code);
  if (keycode === undefined) return leave;
  return {
    send: {
      type: "key",
      action: down ? 0 : 1,
      keycode,
      repeat: down && event.repeat ? 1 : 0,
      metaState: metaState(event),
    },
    cancel: true,
  };
}

// The two messages of one press: down, then up, without modifiers.
export function keyPress(keycode) {
  return [0, 1].map((action) => ({ type: "key", action, keycode, repeat: 0, metaState: 0 }));
}
