// The Devices page's polling, one list call at a time. The next poll is timed from the previous
// answer, so an adb that hangs holds a single call instead of piling up a new one every interval.
// A refresh asked for while a call is out runs once right after it, since that call may predate
// what the refresh was asked for (a phone just connected).
export function createDevicePoller({
  refresh,
  intervalMs,
  setTimer = setTimeout,
  clearTimer = clearTimeout,
  onError = (error) => console.error(error),
}) {
  let polling = false;
  let inFlight = false;
  let again = false;
  let timer;

  async function run() {
    inFlight = true;
    clearTimer(timer);
    timer = undefined;
    do {
      again = false;
      try {
        await refresh();
      } catch (error) {
        onError(error);
      }
    } while (again);
    inFlight = false;
    if (polling) timer = setTimer(tick, intervalMs);
  }

  function refreshNow() {
    if (inFlight) {
      again = true;
      return;
    }
    run();
  }

  function tick() {
    timer = undefined;
    refreshNow();
  }

  return {
    start() {
      polling = true;
      if (!inFlight && timer === undefined) timer = setTimer(tick, intervalMs);
    },
    refreshNow,
  };
}
