// From pointer and wheel events to the phone's coordinates and messages. Pure.

export const ACTION_DOWN = 0;
export const ACTION_UP = 1;
export const ACTION_MOVE = 2;
// Every touch message speaks for the mouse pointer.
export const POINTER_ID_MOUSE = -1;
export const PRIMARY_BUTTON = 1;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The screen box always has the video's aspect ratio, so a plain proportion maps a
// point on it; the far edges map to the last pixel, never past it.
export function mapPosition(clientX, clientY, rect, width, height) {
  const x = Math.round(((clientX - rect.left) / rect.width) * width);
  const y = Math.round(((clientY - rect.top) / rect.height) * height);
  return { x: clamp(x, 0, width - 1), y: clamp(y, 0, height - 1), width, height };
}

export function touchMessage(action, position) {
  return {
    type: "touch",
    action,
    pointerId: POINTER_ID_MOUSE,
    x: position.x,
    y: position.y,
    width: position.width,
    height: position.height,
    pressure: action === ACTION_UP ? 0 : 1,
    actionButton: action === ACTION_MOVE ? 0 : PRIMARY_BUTTON,
    buttons: action === ACTION_UP ? 0 : PRIMARY_BUTTON,
  };
}

const DOM_DELTA_PIXEL = 0;
const SCROLL_LIMIT = 16;

// Pixel deltas are scaled down to notches; line and page deltas already are.
// Not rounded: trackpads give fractions, and the phone takes them.
export function wheelScroll(deltaX, deltaY, deltaMode) {
  const divisor = deltaMode === DOM_DELTA_PIXEL ? 100 : 1;
  const amount = (delta) => clamp(-delta / divisor, -SCROLL_LIMIT, SCROLL_LIMIT) || 0;
  return { hscroll: amount(deltaX), vscroll: amount(deltaY) };
}

export function scrollMessage(position, scroll) {
  return {
    type: "scroll",
    x: position.x,
    y: position.y,
    width: position.width,
    height: position.height,
    hscroll: scroll.hscroll,
    vscroll: scroll.vscroll,
    buttons: 0,
  };
}
