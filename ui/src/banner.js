// The banner of the Devices page: errors in red, information in the accent colour.

export function showBanner(text, kind = "error") {
  const banner = document.getElementById("banner");
  if (!text) {
    banner.hidden = true;
    return;
  }
  document.getElementById("banner-text").textContent = text;
  banner.classList.toggle("info", kind === "info");
  banner.hidden = false;
}

export function bindBanner() {
  document.getElementById("banner-close").addEventListener("click", () => showBanner(""));
}
