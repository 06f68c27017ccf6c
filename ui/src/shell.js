// The home shell: the two views, sidebar navigation, page switching and the
// window drag regions.
import { startDragging, toggleMaximize } from "./platform_ops.js";

const shownHooks = new Map(); // page name -> what to do each time it is shown

export function onPageShown(name, hook) {
  shownHooks.set(name, hook);
}

export function showView(name) {
  document.getElementById("shell").hidden = name !== "home";
  document.getElementById("mirror").hidden = name !== "mirror";
}

export function isPageShown(name) {
  const page = document.querySelector(`section[data-page="${name}"]`);
  return !document.getElementById("shell").hidden && page !== null && !page.hidden;
}

export function showPage(name) {
  const content = document.getElementById("content");
  for (const page of content.querySelectorAll("section[data-page]")) {
    page.hidden = page.dataset.page !== name;
  }
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.classList.toggle("on", button.dataset.page === name);
  }
  content.scrollTop = 0;
  shownHooks.get(name)?.();
}

export function bindSidebar() {
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.addEventListener("click", () => showPage(button.dataset.page));
  }
}

// Any element with data-goto leads to that page instead of following its link.
export function bindGotoLinks(root = document) {
  root.addEventListener("click", (event) => {
    const link = event.target.closest?.("[data-goto]");
    if (!link) return;
    event.preventDefault();
    showPage(link.dataset.goto);
  });
}

// The page draws no title bar, so these regions move the window. Only a press
// on the region itself counts; buttons and texts inside it keep their clicks.
export function bindDragRegions(root = document) {
  for (const region of root.querySelectorAll("[data-drag]")) {
    region.addEventListener("mousedown", (event) => {
      if (event.button === 0 && event.target === region) startDragging();
    });
    region.addEventListener("dblclick", (event) => {
      if (event.target === region) toggleMaximize();
    });
  }
}
