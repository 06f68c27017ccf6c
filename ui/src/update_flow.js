// Checking for, downloading and installing a newer Talvio. No DOM and no
// bridge here: the caller hands in the back-end calls, storage, clock, timer
// and a small view, so the Node test runner can drive every state.

export const LAST_CHECK_KEY = "update-last-check";
export const CHECK_INTERVAL_MS = 86_400_000;
export const START_DELAY_MS = 5000;
export const CHECK_TIMEOUT_MS = 15_000;

export const TEXTS = Object.freeze({
  checking: "Checking for updates…",
  latest: "You have the latest version.",
  timedOut: "The update check timed out.",
  notSetUp: "Updates are not set up in this build.",
  failedAuto: "Could not check for updates.",
  failedManual: (error) => `Could not check for updates: ${error}`,
  barBundle: (version) => `Talvio ${version} is available.`,
  barPackage: (version) => `Talvio ${version} is available from your system's package manager.`,
  statusBundle: (version) => `Version ${version} is ready to install.`,
  statusPackage: (version) => `Version ${version} is available from your system's package manager.`,
  downloading: (version) => `Downloading Talvio ${version}…`,
  downloadingPercent: (version, percent) => `Downloading Talvio ${version}… ${percent}%`,
  installing: "Installing…",
  installFailed: (error) => `The update failed: ${error}`,
});

const utf8 = new TextDecoder();

function errorText(error) {
  if (typeof error === "string") return error;
  return error?.message ?? String(error);
}

// The stored time of the last successful check; anything unreadable counts as never.
export function parseLastCheck(text) {
  const value = Number(text ?? 0);
  return Number.isFinite(value) ? value : 0;
}

// A time ahead of the clock (the clock was set back, or the value is junk)
// would otherwise hold off automatic checks indefinitely, so it counts as due.
export function isCheckDue(lastCheck, now) {
  const elapsed = now - lastCheck;
  return elapsed > CHECK_INTERVAL_MS || elapsed < 0;
}

// One message of the install channel: UTF-8 JSON bytes. Null when unreadable.
export function parseInstallEvent(message) {
  try {
    const text = typeof message === "string" ? message : utf8.decode(message);
    const event = JSON.parse(text);
    return event !== null && typeof event === "object" ? event : null;
  } catch {
    return null;
  }
}

export function progressText(version, received, total) {
  if (!(total > 0)) return TEXTS.downloading(version);
  const percent = Math.min(100, Math.round((received / total) * 100));
  return TEXTS.downloadingPercent(version, percent);
}

export function createUpdateFlow({ ops, storage, now, setTimer, view }) {
  let update = null; // the newer version found by the last successful check
  let installing = false;
  let checking = null; // the running check, so an overlapping one joins it
  let attempt = 0; // install attempt whose channel messages still count

  // Resolves or rejects with the check; a lost answer rejects after the bound.
  function boundedCheck() {
    return new Promise((resolve, reject) => {
      setTimer(() => reject(TEXTS.timedOut), CHECK_TIMEOUT_MS);
      // A throw from ops.check() rejects this promise like a failed answer.
      Promise.resolve(ops.check()).then(resolve, reject);
    });
  }

  // Only a bundle is Talvio's to install; any other answer leaves it to the system.
  const isBundle = (found) => found.installer === "bundle";

  function statusFor(found) {
    if (!found) return TEXTS.latest;
    return isBundle(found) ? TEXTS.statusBundle(found.version) : TEXTS.statusPackage(found.version);
  }

  function offer(found) {
    update = found;
    const { version } = found;
    view.setBarText(isBundle(found) ? TEXTS.barBundle(version) : TEXTS.barPackage(version));
    view.setUpdateNowVisible(isBundle(found));
    view.setUpdateNowEnabled(true);
    view.setLaterVisible(true);
    view.showBar();
  }

  function rememberCheckTime() {
    try {
      storage.set(LAST_CHECK_KEY, String(Math.trunc(now())));
    } catch (error) {
      // Without the time the next start checks again, which is harmless.
      console.warn("Could not store the update check time:", error);
    }
  }

  async function runCheck(manual) {
    view.setStatus(TEXTS.checking);
    view.setCheckEnabled(false);
    try {
      const found = await boundedCheck();
      rememberCheckTime();
      // While an install runs the bar belongs to it; only the status line is news.
      if (!installing && found) {
        offer(found);
      } else if (!installing) {
        update = null;
        view.hideBar();
      }
      view.setStatus(statusFor(found));
    } catch (error) {
      const text = errorText(error);
      if (/endpoint/i.test(text)) view.setStatus(TEXTS.notSetUp);
      else view.setStatus(manual ? TEXTS.failedManual(text) : TEXTS.failedAuto);
    } finally {
      checking = null;
      if (!installing) view.setCheckEnabled(true);
    }
  }

  function checkForUpdates(manual) {
    if (installing) return Promise.resolve();
    if (!checking) checking = runCheck(manual === true);
    return checking;
  }

  async function installUpdate() {
    if (!update || installing || !isBundle(update)) return;
    const { version } = update;
    const mine = ++attempt;
    installing = true;
    view.setUpdateNowEnabled(false);
    view.setLaterVisible(false);
    let total = 0;
    let received = 0;
    const onEvent = (message) => {
      if (mine !== attempt || !installing) return;
      const event = parseInstallEvent(message);
      if (!event) return;
      const data = event.data ?? {};
      if (event.event === "Started") {
        total = Number(data.contentLength) > 0 ? Number(data.contentLength) : 0;
      } else if (event.event === "Progress") {
        received += Number(data.chunkLength) || 0;
        view.setBarText(progressText(version, received, total));
      } else if (event.event === "Finished") {
        view.setBarText(TEXTS.installing);
      }
    };
    try {
      await ops.downloadAndInstall(onEvent);
      await ops.restart();
    } catch (error) {
      attempt++;
      installing = false;
      view.setUpdateNowEnabled(true);
      view.setLaterVisible(true);
      view.setBarText(TEXTS.installFailed(errorText(error)));
      // A check that ran when the install began left "Check now" off for it.
      if (!checking) view.setCheckEnabled(true);
    }
  }

  function later() {
    view.hideBar();
  }

  function start(settings) {
    view.setStatus("");
    let stored = null;
    try {
      stored = storage.get(LAST_CHECK_KEY);
    } catch {
      // Unreadable storage: treat as never checked.
    }
    if (settings?.autoUpdate === true && isCheckDue(parseLastCheck(stored), now())) {
      setTimer(() => checkForUpdates(false), START_DELAY_MS);
    }
  }

  return {
    start,
    checkForUpdates,
    installUpdate,
    later,
    get update() {
      return update;
    },
    get installing() {
      return installing;
    },
  };
}
