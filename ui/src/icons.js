// Our own line icons on a 24-unit grid, drawn in the current text colour.
const svg = (body) =>
  `<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" ` +
  `stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const icons = {
  phone: () => svg('<rect x="6.5" y="2.5" width="11" height="19" rx="2.6"/><path d="M10.5 18.2h3"/>'),
  devices: () =>
    svg(
      '<rect x="2.5" y="4.5" width="13" height="10" rx="1.6"/><path d="M6 19.5h6M9 14.5v5"/>' +
        '<rect x="17" y="8.5" width="4.5" height="11" rx="1.2"/>',
    ),
  sliders: () =>
    svg(
      '<path d="M4 7h9.5M18 7h2M4 17h2.5M11 17h9"/>' +
        '<circle cx="15.8" cy="7" r="2.2"/><circle cx="8.8" cy="17" r="2.2"/>',
    ),
  keyboard: () =>
    svg(
      '<rect x="2.5" y="6" width="19" height="12" rx="2.2"/>' +
        '<path d="M6.5 10h.01M10 10h.01M14 10h.01M17.5 10h.01M8 14.2h8"/>',
    ),
  info: () => svg('<circle cx="12" cy="12" r="9"/><path d="M12 11v5.2M12 7.7h.01"/>'),
};

// Fills every element marked data-icon="<name>" with that icon.
export function drawIcons(root = document) {
  for (const el of root.querySelectorAll("[data-icon]")) {
    const draw = icons[el.dataset.icon];
    if (draw) el.innerHTML = draw();
    else console.warn(`Unknown icon "${el.dataset.icon}"`);
  }
}
