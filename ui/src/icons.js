// Our own line icons on a 24-unit grid, drawn in the current text colour.
const svg = (body) =>
  `<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" ` +
  `stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

const speaker = '<path d="M3.5 9.5h3.3L11.5 5.5v13l-4.7-4H3.5z"/>';

const shapes = {
  phone: '<rect x="6.5" y="2.5" width="11" height="19" rx="2.6"/><path d="M10.5 18.2h3"/>',
  devices:
    '<rect x="2.5" y="4.5" width="13" height="10" rx="1.6"/><path d="M6 19.5h6M9 14.5v5"/>' +
    '<rect x="17" y="8.5" width="4.5" height="11" rx="1.2"/>',
  sliders:
    '<path d="M4 7h9.5M18 7h2M4 17h2.5M11 17h9"/><circle cx="15.8" cy="7" r="2.2"/><circle cx="8.8" cy="17" r="2.2"/>',
  keyboard:
    '<rect x="2.5" y="6" width="19" height="12" rx="2.2"/>' +
    '<path d="M6.5 10h.01M10 10h.01M14 10h.01M17.5 10h.01M8 14.2h8"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.2M12 7.7h.01"/>',
  refresh:
    '<path d="M19.5 9.5A8 8 0 0 0 5 7.5"/><path d="M4.5 3.5v4.2h4.2"/>' +
    '<path d="M4.5 14.5A8 8 0 0 0 19 16.5"/><path d="M19.5 20.5v-4.2h-4.2"/>',
  sparkle:
    '<path d="M10 3.5l1.7 4.8 4.8 1.7-4.8 1.7L10 16.5l-1.7-4.8L3.5 10l4.8-1.7z"/>' +
    '<path d="M18 14.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z"/>',
  close: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  wifi:
    '<path d="M2.8 9.2a13.5 13.5 0 0 1 18.4 0"/><path d="M5.9 12.6a9 9 0 0 1 12.2 0"/>' +
    '<path d="M9 16a4.6 4.6 0 0 1 6 0"/><path d="M12 19.6h.01"/>',
  usb:
    '<path d="M12 3.5v14"/><path d="M9.8 5.8L12 3.5l2.2 2.3"/><circle cx="12" cy="19" r="1.7"/>' +
    '<path d="M12 14.5l-4.5-2.8V9.2"/><circle cx="7.5" cy="7.8" r="1.3"/>' +
    '<path d="M12 12.2l4.5-2.6V7.8"/><path d="M15.3 5.4h2.4v2.4h-2.4z"/>',
  play: '<path d="M8 5.6v12.8l10.2-6.4z" fill="currentColor"/>',
  unplug:
    '<path d="M9 3.5V7M15 3.5V7"/><path d="M6.5 7h11v3.2a5.5 5.5 0 0 1-3.1 5V17h-4.8v-1.8a5.5 5.5 0 0 1-3.1-5z"/>' +
    '<path d="M12 17v3.5"/><path d="M3.5 3.5l17 17"/>',
  touch:
    '<path d="M9.5 12.5V5.8a1.6 1.6 0 0 1 3.2 0v5.4"/><path d="M12.7 10.2a1.6 1.6 0 0 1 3.2 0v1.5"/>' +
    '<path d="M15.9 11.3a1.6 1.6 0 0 1 3.1.5v3.4a6.3 6.3 0 0 1-6.3 6.3h-.6a6 6 0 0 1-4.8-2.4l-3-4.1a1.6 1.6 0 0 1 2.5-2l2.7 2.6"/>',
  eye: '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
  zap: '<path d="M13.5 2.5L4.5 13.5h7l-1 8 9-11h-7z"/>',
  gauge:
    '<path d="M4 17.5a8.5 8.5 0 1 1 16 0"/><path d="M12 15.5l4-5"/><circle cx="12" cy="16" r="1.6"/>' +
    '<path d="M6.6 10.6l1 .8M12 6.5v1.3M17.4 10.6l-1 .8"/>',
  gem:
    '<path d="M6.5 4h11l4 5-9.5 11.5L2.5 9z"/><path d="M2.5 9h19"/><path d="M9.5 4L8 9l4 11.5L16 9l-1.5-5"/>',
  video: '<rect x="2.5" y="6" width="13" height="12" rx="2.5"/><path d="M15.5 10.3l6-3.3v10l-6-3.3"/>',
  speaker: speaker + '<path d="M15 9.3a3.8 3.8 0 0 1 0 5.4"/><path d="M17.8 6.6a7.6 7.6 0 0 1 0 10.8"/>',
  window: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M3 8.8h18"/><path d="M6 6.4h.01M8.5 6.4h.01"/>',
  folder:
    '<path d="M3 7.5A2.5 2.5 0 0 1 5.5 5h3.6l2 2.4h7.4A2.5 2.5 0 0 1 21 9.9v7.6a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z"/>',
  download: '<path d="M12 4v10.5M7.5 10l4.5 4.5 4.5-4.5"/><path d="M4.5 19.5h15"/>',
  upload: '<path d="M12 15V4.5M7.5 9l4.5-4.5L16.5 9"/><path d="M4.5 19.5h15"/>',
  pointer: '<path d="M5.5 3.5l12.5 6.4-5.5 1.9-2.3 5.7z"/><path d="M12.5 11.8l5.5 6.7"/>',
  clipboard:
    '<path d="M9 4.5H7a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-13a2 2 0 0 0-2-2h-2"/>' +
    '<rect x="9" y="2.8" width="6" height="3.4" rx="1.2"/><path d="M9 12h6M9 16h4"/>',
  shield: '<path d="M12 3l7.5 3v5.6c0 4.5-3.2 8.3-7.5 9.4-4.3-1.1-7.5-4.9-7.5-9.4V6z"/><path d="M9 12.2l2.2 2.2 4.3-4.4"/>',
  back: '<path d="M19.5 12h-15M10.5 6l-6 6 6 6"/>',
  home: '<circle cx="12" cy="12" r="7.5"/>',
  recents: '<rect x="5.5" y="5.5" width="13" height="13" rx="2.5"/>',
  volup: speaker + '<path d="M15 9.3a3.8 3.8 0 0 1 0 5.4"/><path d="M17.8 6.6a7.6 7.6 0 0 1 0 10.8"/>',
  voldown: speaker + '<path d="M15.2 9.3a3.8 3.8 0 0 1 0 5.4"/>',
  power: '<path d="M12 3v8.5"/><path d="M17.6 6.6a8 8 0 1 1-11.2 0"/>',
  rotate: '<path d="M19.5 4v5h-5"/><path d="M19.5 9A8.2 8.2 0 1 0 20.3 13"/>',
  bell: '<path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 2h-15z"/><path d="M10 20.8a2.3 2.3 0 0 0 4 0"/>',
  camera:
    '<path d="M3.5 8.5a2 2 0 0 1 2-2h2.2L9.2 4.5h5.6l1.5 2h2.2a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>' +
    '<circle cx="12" cy="13" r="3.6"/>',
  record: '<circle cx="12" cy="12" r="8.5"/><circle cx="12" cy="12" r="3.6" fill="currentColor"/>',
  screenoff:
    '<path d="M7 4.5h12a2 2 0 0 1 2 2v8a2 2 0 0 1-1.2 1.8M16 16.5H5a2 2 0 0 1-2-2v-8a2 2 0 0 1 1.2-1.8"/>' +
    '<path d="M8.5 20h7M12 16.5V20"/><path d="M3 3l18 18"/>',
  mute: speaker + '<path d="M15.5 9.5l5 5M20.5 9.5l-5 5"/>',
  pin: '<path d="M8.5 3.5h7M10 3.5v5.8l-3.5 4.2h11L14 9.3V3.5"/><path d="M12 13.5v7"/>',
  "phone-art":
    '<rect x="5.5" y="1.5" width="13" height="21" rx="3" fill="var(--art-body, none)"/>' +
    '<rect x="7.3" y="3.6" width="9.4" height="15.6" rx="1.4" fill="var(--art-screen, none)" stroke="none"/>' +
    '<path d="M10.6 2.9h2.8" stroke-width="1.3"/>',
};

export const icons = Object.fromEntries(Object.entries(shapes).map(([name, body]) => [name, () => svg(body)]));

// Fills every element marked data-icon="<name>" with that icon.
export function drawIcons(root = document) {
  for (const el of root.querySelectorAll("[data-icon]")) {
    const draw = icons[el.dataset.icon];
    if (draw) el.innerHTML = draw();
    else console.warn(`Unknown icon "${el.dataset.icon}"`);
  }
}
