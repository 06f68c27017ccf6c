// Turns mouse, touch, pen, wheel, keyboard and paste on the mirror view into
// control messages for the phone.
import { keyDecision, keyPress, KEYCODE } from "./keys.js";
import { isMacPlatform } from "./platform.js";
import {
  ACTION_DOWN,
  ACTION_MOVE,
  ACTION_UP,
  mapPosition,
  scrollMessage,
  touchMessage,
  wheelScroll,
} from "./pointer_map.js";

const BUTTON_PRIMARY = 0;
const BUTTON_MIDDLE = 1;
const BUTTON_SECONDARY = 2;

export function isEditableTarget(target) {
  if (!(target instanceof Element)) return false;
  return target.matches("input, textarea, select") || target.isContentEditable;
}

// A key pressed on a file panel's button presses that button instead of reaching the phone.
function isPanelButton(target) {
  return target instanceof Element && target.matches(".transfers button");
}

// box is the screen box the picture fills; videoSize() gives the renderer's current
// {width, height}; send(msg) sends one message; isActive() tells whether this session is
// still the one shown.
// Returns the function that removes every listener added here.
export function attachInput(box, videoSize, send, isActive) {
  const mac = isMacPlatform();
  let dragging = false;
  let pendingMove = null;
  let frameHandle = 0;
  let clipboardSequence = 1;

  const position = (event) => {
    const { width, height } = videoSize();
    return mapPosition(event.clientX, event.clientY, box.getBoundingClientRect(), width, height);
  };
  const known = () => videoSize().width > 0;

  // At most one move per display frame, always the latest position.
  const flushMove = () => {
    frameHandle = 0;
    if (dragging && pendingMove) send(touchMessage(ACTION_MOVE, position(pendingMove)));
    pendingMove = null;
  };

  const endDrag = (event) => {
    if (frameHandle) {
      cancelAnimationFrame(frameHandle);
      flushMove();
    }
    dragging = false;
    send(touchMessage(ACTION_UP, position(event)));
  };

  const onPointerDown = (event) => {
    if (!known()) return;
    event.preventDefault();
    box.focus();
    if (event.button === BUTTON_PRIMARY) {
      dragging = true;
      pendingMove = null;
      try {
        box.setPointerCapture(event.pointerId);
      } catch {
        // the pointer is already gone; its release still reaches the window
      }
      send(touchMessage(ACTION_DOWN, position(event)));
    } else if (event.button === BUTTON_SECONDARY) {
      send({ type: "backOrScreenOn", action: 0 });
      send({ type: "backOrScreenOn", action: 1 });
    } else if (event.button === BUTTON_MIDDLE) {
      for (const msg of keyPress(KEYCODE.HOME)) send(msg);
    }
  };

  const onPointerMove = (event) => {
    if (!dragging) return;
    // The primary button was let go while another one is held: that arrives
    // as a move, not as a release, and still ends the gesture.
    if (event.pointerType === "mouse" && (event.buttons & 1) === 0) {
      endDrag(event);
      return;
    }
    pendingMove = event;
    if (!frameHandle) frameHandle = requestAnimationFrame(flushMove);
  };

  const onPointerUp = (event) => {
    if (!dragging) return;
    if (event.type === "pointerup" && event.button !== BUTTON_PRIMARY) return;
    endDrag(event);
  };

  const onWheel = (event) => {
    if (!known()) return;
    event.preventDefault();
    send(scrollMessage(position(event), wheelScroll(event.deltaX, event.deltaY, event.deltaMode)));
  };

  const onContextMenu = (event) => event.preventDefault();

  const onKey = (event) => {
    if (!isActive() || isEditableTarget(event.target) || isPanelButton(event.target)) return;
    const { send: msg, cancel } = keyDecision(event, { mac });
    if (cancel) event.preventDefault();
    if (msg) send(msg);
  };

  const onPaste = (event) => {
    if (!isActive() || isEditableTarget(event.target)) return;
    const text = event.clipboardData?.getData("text/plain");
    if (!text) return;
    event.preventDefault();
    send({ type: "setClipboard", sequence: clipboardSequence++, text, paste: true });
  };

  const listeners = [
    [box, "pointerdown", onPointerDown],
    [box, "pointermove", onPointerMove],
    [box, "pointerup", onPointerUp],
    [box, "pointercancel", onPointerUp],
    [box, "wheel", onWheel, { passive: false }],
    [box, "contextmenu", onContextMenu],
    [window, "keydown", onKey],
    [window, "keyup", onKey],
    [window, "paste", onPaste],
  ];
  for (const [target, type, handler, options] of listeners) target.addEventListener(type, handler, options);

  return () => {
    for (const [target, type, handler, options] of listeners) target.removeEventListener(type, handler, options);
    if (frameHandle) cancelAnimationFrame(frameHandle);
    frameHandle = 0;
    dragging = false;
    pendingMove = null;
  };
}
