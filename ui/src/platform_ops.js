// Window, clipboard and file-manager operations of the shell. Their failures
// never disturb the page, so each one logs and carries on.
import { invoke, invokeBinary } from "./bridge.js";

function bestEffort(promise, what) {
  return promise.then(
    () => true,
    (error) => {
      console.warn(`${what} failed:`, error);
      return false;
    },
  );
}

export const setTitle = (title) => bestEffort(invoke("window:set_title", { title }), "window:set_title");

export const setInnerSize = (width, height) =>
  bestEffort(invoke("window:set_size", { size: { width, height } }), "window:set_size");

export const setAlwaysOnTop = (onTop) =>
  bestEffort(invoke("window:set_always_on_top", { onTop }), "window:set_always_on_top");

export const startDragging = () => bestEffort(invoke("window:start_dragging"), "window:start_dragging");

export const toggleMaximize = () => bestEffort(invoke("window:toggle_maximize"), "window:toggle_maximize");

export const reveal = (path) => bestEffort(invoke("opener:reveal", { path }), "opener:reveal");

// Resolves with whether the image reached the clipboard.
export const writeImage = (png) => bestEffort(invokeBinary("clipboard:write_image", png), "clipboard:write_image");
