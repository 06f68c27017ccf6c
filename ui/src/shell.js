// The home shell: sidebar navigation, page switching and window drag regions.
import { invoke } from "./bridge.js";

export function showPage(name) {
  const content = document.getElementById("content");
  for (const page of content.querySelectorAll("section[data-page]")) {
    page.hidden = page.dataset.page !== name;
  }
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.classList.toggle("on", button.dataset.page === name);
  }
  content.scrollTop = 0;
}

export function bindSidebar() {
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.addEventListener("click", () => showPage(button.dataset.page));
  }
}

// Window operations are best effort: a failure must not disturb the page.
function windowCall(cmd) {
  invoke(cmd).catch((error) => console.warn(`${cmd} failed:`, error));
}

// The page draws no title bar, so these regions move the window. Only a press
// on the region itself counts; buttons and texts inside it keep their clicks.
export function bindDragRegions(root = document) {
  for (const region of root.querySelectorAll("[data-drag]")) {
    region.addEventListener("mousedown", (event) => {
      if (event.button === 0 && event.target === region) windowCall("window:start_dragging");
    });
    region.addEventListener("dblclick", (event) => {
      if (event.target === region) windowCall("window:toggle_maximize");
    });
  }
}
