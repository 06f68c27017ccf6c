import assert from "node:assert/strict";
import { test } from "node:test";
import { isMacPlatform, pasteShortcutLabel } from "../src/platform.js";

test("macOS is told by the user agent's platform, else by navigator.platform", () => {
  const cases = [
    { name: "client hints on macOS", nav: { userAgentData: { platform: "macOS" }, platform: "MacIntel" }, mac: true },
    { name: "client hints on Windows", nav: { userAgentData: { platform: "Windows" }, platform: "Win32" }, mac: false },
    { name: "client hints on Linux", nav: { userAgentData: { platform: "Linux" }, platform: "Linux x86_64" }, mac: false },
    { name: "empty client hint falls back", nav: { userAgentData: { platform: "" }, platform: "MacIntel" }, mac: true },
    { name: "only navigator.platform, Mac", nav: { platform: "MacIntel" }, mac: true },
    { name: "only navigator.platform, Windows", nav: { platform: "Win32" }, mac: false },
    { name: "nothing known", nav: {}, mac: false },
    { name: "no navigator", nav: undefined, mac: false },
  ];
  for (const { name, nav, mac } of cases) assert.equal(isMacPlatform(nav), mac, name);
});

test("the paste label follows the platform", () => {
  assert.equal(pasteShortcutLabel(true), "⌘ V");
  assert.equal(pasteShortcutLabel(false), "Ctrl+Shift+V");
});
