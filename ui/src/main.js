// Start-up of the page.
import { invoke } from "./bridge.js";
import { drawIcons } from "./icons.js";
import { bindDragRegions, bindSidebar, showPage } from "./shell.js";

drawIcons();
bindSidebar();
bindDragRegions();
showPage("devices");

invoke("app:version").then(
  (version) => {
    document.getElementById("about-version").textContent = `Version ${version}`;
  },
  (error) => console.warn("app:version failed:", error),
);
