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

// Adds a line to what the banner says, or shows it alone. An error stays an error.
export function addToBanner(text, kind = "error") {
  const banner = document.getElementById("banner");
  if (banner.hidden) {
    showBanner(text, kind);
    return;
  }
  const said = document.getElementById("banner-text");
  said.textContent = `${said.textContent}\n${text}`;
  if (kind !== "info") banner.classList.remove("info");
}

export function bindBanner() {
  document.getElementById("banner-close").addEventListener("click", () => showBanner(""));
}
