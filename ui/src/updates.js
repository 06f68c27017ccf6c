// The update bar of the Devices page and the Updates group of Settings, wired
// to the back end's updater. The rules themselves live in update_flow.js.
import { Channel, invoke } from "./bridge.js";
import { loadSettings } from "./settings_store.js";
import { createUpdateFlow } from "./update_flow.js";

const $ = (id) => document.getElementById(id);

async function downloadAndInstall(onEvent) {
  const channel = new Channel();
  channel.onmessage = onEvent;
  try {
    return await invoke("updater:download_and_install", { onEvent: channel });
  } finally {
    channel.close();
  }
}

function domView() {
  return {
    setStatus: (text) => ($("update-status").textContent = text),
    setCheckEnabled: (enabled) => ($("update-check").disabled = !enabled),
    showBar: () => ($("update-bar").hidden = false),
    hideBar: () => ($("update-bar").hidden = true),
    setBarText: (text) => ($("update-text").textContent = text),
    setUpdateNowEnabled: (enabled) => ($("update-now").disabled = !enabled),
    setUpdateNowVisible: (visible) => ($("update-now").hidden = !visible),
    setLaterVisible: (visible) => ($("update-later").hidden = !visible),
  };
}

export function startUpdates() {
  const flow = createUpdateFlow({
    ops: {
      check: () => invoke("updater:check"),
      downloadAndInstall,
      restart: () => invoke("process:restart"),
    },
    storage: {
      get: (key) => globalThis.localStorage.getItem(key),
      set: (key, value) => globalThis.localStorage.setItem(key, value),
    },
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    view: domView(),
  });
  $("update-now").addEventListener("click", () => flow.installUpdate());
  $("update-later").addEventListener("click", () => flow.later());
  $("update-check").addEventListener("click", () => flow.checkForUpdates(true));
  flow.start(loadSettings());
  return flow;
}
