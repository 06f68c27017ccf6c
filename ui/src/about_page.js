// The About page's version pill and the Shortcuts page's paste keys.
import { invoke } from "./bridge.js";
import { isMacPlatform, pasteShortcutLabel } from "./platform.js";
import { onPageShown } from "./shell.js";

function fillVersion() {
  invoke("app:version").then(
    (version) => (document.getElementById("about-version").textContent = `Version ${version}`),
    (error) => console.warn("app:version failed:", error),
  );
}

export function bindInfoPages() {
  document.getElementById("paste-keys").textContent = pasteShortcutLabel(isMacPlatform());
  // Asked again each time the page is shown; filled at once so it is never stale for long.
  onPageShown("about", fillVersion);
  fillVersion();
}
