import assert from "node:assert/strict";
import { test } from "node:test";
import { androidKeycode, keyDecision, keyPress, metaState } from "../src/keys.js";

test("the key table", () => {
  const cases = [
    ["Enter", 66],
    ["NumpadEnter", 160],
    ["Backspace", 67],
    ["Delete", 112],
    ["Tab", 61],
    ["Escape", 111],
    ["ArrowUp", 19],
    ["ArrowDown", 20],
    ["ArrowLeft", 21],
    ["ArrowRight", 22],
    ["Home", 122],
    ["End", 123],
    ["PageUp", 92],
    ["PageDown", 93],
    ["Insert", 124],
    ["Space", 62],
    ["F1", 131],
    ["F10", 140],
    ["F12", 142],
    ["KeyA", 29],
    ["KeyC", 31],
    ["KeyZ", 54],
    ["Digit0", 7],
    ["Digit9", 16],
    // Not in the table.
    ["F13", undefined],
    ["F0", undefined],
    ["ShiftLeft", undefined],
    ["ControlLeft", undefined],
    ["Numpad5", undefined],
    ["NumpadAdd", undefined],
    ["AudioVolumeUp", undefined],
    ["Keya", undefined],
    ["toString", undefined],
    ["", undefined],
  ];
  for (const [code, want] of cases) assert.equal(androidKeycode(code), want, code);
});

test("meta states add up", () => {
  const cases = [
    [{}, 0],
    [{ shiftKey: true }, 65],
    [{ altKey: true }, 18],
    [{ ctrlKey: true }, 12288],
    [{ ctrlKey: true, shiftKey: true }, 12353],
    [{ ctrlKey: true, altKey: true, shiftKey: true }, 12371],
  ];
  for (const [mods, want] of cases) assert.equal(metaState(mods), want, JSON.stringify(mods));
});

const key = (type, code, key, mods = {}) => ({
  type,
  code,
  key,
  repeat: false,
  shiftKey: false,
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  ...mods,
});
const keyMsg = (action, keycode, metaState = 0, repeat = 0) => ({ type: "key", action, keycode, repeat, metaState });
const LEAVE = { send: null, cancel: false };

test("what each key event sends", () => {
  const cases = [
    { name: "A down", event: key("keydown", "KeyA", "a"), want: { send: { type: "text", text: "a" }, cancel: true } },
    { name: "A up", event: key("keyup", "KeyA", "a"), want: { send: null, cancel: true } },
    { name: "Shift+A", event: key("keydown", "KeyA", "A", { shiftKey: true }), want: { send: { type: "text", text: "A" }, cancel: true } },
    { name: "repeated A", event: key("keydown", "KeyA", "a", { repeat: true }), want: { send: { type: "text", text: "a" }, cancel: true } },
    { name: "space", event: key("keydown", "Space", " "), want: { send: { type: "text", text: " " }, cancel: true } },
    { name: "numpad digit", event: key("keydown", "Numpad7", "7"), want: { send: { type: "text", text: "7" }, cancel: true } },
    { name: "other layout", event: key("keydown", "Semicolon", "ö"), want: { send: { type: "text", text: "ö" }, cancel: true } },
    { name: "Ctrl+A down", event: key("keydown", "KeyA", "a", { ctrlKey: true }), want: { send: keyMsg(0, 29, 12288), cancel: true } },
    { name: "Ctrl+A up", event: key("keyup", "KeyA", "a", { ctrlKey: true }), want: { send: keyMsg(1, 29, 12288), cancel: true } },
    { name: "Ctrl+Shift+A", event: key("keydown", "KeyA", "A", { ctrlKey: true, shiftKey: true }), want: { send: keyMsg(0, 29, 12353), cancel: true } },
    { name: "Alt+3", event: key("keydown", "Digit3", "3", { altKey: true }), want: { send: keyMsg(0, 10, 18), cancel: true } },
    { name: "Ctrl+V goes to the phone", event: key("keydown", "KeyV", "v", { ctrlKey: true }), want: { send: keyMsg(0, 50, 12288), cancel: true } },
    { name: "Enter", event: key("keydown", "Enter", "Enter"), want: { send: keyMsg(0, 66), cancel: true } },
    { name: "Shift+Tab", event: key("keydown", "Tab", "Tab", { shiftKey: true }), want: { send: keyMsg(0, 61, 65), cancel: true } },
    { name: "held Backspace", event: key("keydown", "Backspace", "Backspace", { repeat: true }), want: { send: keyMsg(0, 67, 0, 1), cancel: true } },
    { name: "Backspace up", event: key("keyup", "Backspace", "Backspace"), want: { send: keyMsg(1, 67), cancel: true } },
    { name: "F5", event: key("keydown", "F5", "F5"), want: { send: keyMsg(0, 135), cancel: true } },
    { name: "Shift alone", event: key("keydown", "ShiftLeft", "Shift", { shiftKey: true }), want: LEAVE },
    { name: "volume key", event: key("keydown", "AudioVolumeUp", "AudioVolumeUp"), want: LEAVE },
    { name: "dead key", event: key("keydown", "BracketLeft", "Dead"), want: LEAVE },
    { name: "Meta+A", event: key("keydown", "KeyA", "a", { metaKey: true }), want: LEAVE },
    { name: "Meta+V", event: key("keydown", "KeyV", "v", { metaKey: true }), want: LEAVE },
    { name: "Meta+Enter", event: key("keydown", "Enter", "Enter", { metaKey: true }), want: LEAVE },
  ];
  for (const { name, event, want } of cases) {
    for (const mac of [false, true]) assert.deepEqual(keyDecision(event, { mac }), want, `${name} (mac ${mac})`);
  }
});

test("Ctrl+Shift+V is left to the paste event except on macOS", () => {
  for (const type of ["keydown", "keyup"]) {
    const event = key(type, "KeyV", "V", { ctrlKey: true, shiftKey: true });
    assert.deepEqual(keyDecision(event, { mac: false }), LEAVE, type);
    assert.deepEqual(keyDecision(event, { mac: true }), { send: keyMsg(type === "keydown" ? 0 : 1, 50, 12353), cancel: true }, type);
  }
  // With Alt as well it is no paste shortcut.
  const withAlt = key("keydown", "KeyV", "V", { ctrlKey: true, shiftKey: true, altKey: true });
  assert.deepEqual(keyDecision(withAlt, { mac: false }), { send: keyMsg(0, 50, 12371), cancel: true });
});

test("keyPress is a down and an up without modifiers", () => {
  assert.deepEqual(keyPress(3), [keyMsg(0, 3), keyMsg(1, 3)]);
});
