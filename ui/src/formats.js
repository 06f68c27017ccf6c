// Texts made from times. Pure.

const pad2 = (n) => String(n).padStart(2, "0");

// 0:00, 12:07, then 1:02:03 from an hour on.
export function elapsedText(milliseconds) {
  const s = Math.max(0, Math.floor(milliseconds / 1000));
  const seconds = pad2(s % 60);
  if (s < 3600) return `${Math.floor(s / 60)}:${seconds}`;
  return `${Math.floor(s / 3600)}:${pad2(Math.floor(s / 60) % 60)}:${seconds}`;
}

// "Talvio 2026-03-09 at 14.05.59" in local time; the back end names the files from it.
export function recordingName(date = new Date()) {
  const day = [date.getFullYear(), pad2(date.getMonth() + 1), pad2(date.getDate())].join("-");
  const time = [pad2(date.getHours()), pad2(date.getMinutes()), pad2(date.getSeconds())].join(".");
  return `Talvio ${day} at ${time}`;
}

// What the user is told when a recording ends: the message (plain text) and the
// file to reveal, the last one written (null when none was).
export function recordingOutcome({ paths = [], error = null }) {
  const last = paths.length > 0 ? paths[paths.length - 1] : null;
  let message;
  if (error !== null && error !== undefined) message = `Recording stopped: ${error}`;
  else if (last === null) message = "Recording stopped before any video arrived.";
  else if (paths.length > 1) message = `Recording saved as ${paths.length} files (the screen rotated)`;
  else message = "Recording saved";
  return { message, last, failed: error !== null && error !== undefined };
}
