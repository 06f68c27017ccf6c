// Which window the page is in: Talvio's main window (the home, which opens a window per
// mirrored phone), one phone's mirror window, or a browser tab of `--serve` (one page that
// turns into the mirror itself). Pure, so the Node test runner can import it.
import { parseFragment } from "./bridge_wire.js";

export function windowRole(hash) {
  const fragment = parseFragment(hash);
  if (fragment.mirror !== null) {
    return { kind: "mirror", serial: fragment.mirror, name: fragment.name ?? fragment.mirror, window: fragment.window };
  }
  if (fragment.window === "main") return { kind: "main" };
  return { kind: "browser" };
}

export const role = windowRole(globalThis.location?.hash);

// Whether an event about a session is this page's business. A mirror window takes only the news
// of the session its own page started (the event names the window), not that of an earlier
// session of the same phone; the home and a browser's page go by the phone.
export function concerns(pageRole, { serial, window }) {
  if (pageRole.kind !== "mirror") return true;
  if (typeof window === "string") return window === pageRole.window;
  return serial === pageRole.serial;
}
