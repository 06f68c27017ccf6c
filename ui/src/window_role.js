// Which window the page is in: Talvio's main window (the home, which opens a window per
// mirrored phone), one phone's mirror window, or a browser tab of `--serve` (one page that
// turns into the mirror itself). Pure, so the Node test runner can import it.
import { parseFragment } from "./bridge_wire.js";

export function windowRole(hash) {
  const fragment = parseFragment(hash);
  if (fragment.mirror !== null) {
    return { kind: "mirror", serial: fragment.mirror, name: fragment.name ?? fragment.mirror };
  }
  if (fragment.window === "main") return { kind: "main" };
  return { kind: "browser" };
}

export const role = windowRole(globalThis.location?.hash);
