// What kind of computer the page runs on, as far as shortcuts are concerned. Pure.

export function isMacPlatform(nav = globalThis.navigator) {
  const uaPlatform = nav?.userAgentData?.platform;
  if (typeof uaPlatform === "string" && uaPlatform !== "") return uaPlatform === "macOS";
  return /^Mac/i.test(nav?.platform ?? "");
}

// On macOS Command+V pastes into the phone; elsewhere the Windows or Super key
// belongs to the system, so the paste shortcut is Ctrl+Shift+V.
export function pasteShortcutLabel(mac) {
  return mac ? "⌘ V" : "Ctrl+Shift+V";
}
