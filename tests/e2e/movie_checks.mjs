// The checks of a recorded movie, shared by the browser and the real-window tests.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { stat } from "node:fs/promises";
import { promisify } from "node:util";
import { START_DEADLINE_MS, STOP_DEADLINE_MS } from "./support.mjs";

const run = promisify(execFile);

// Checks the movie with Debian's ffprobe and ffmpeg: H.264 video of the phone's screen size and,
// with `sound`, 16-bit little-endian 48 kHz stereo sound, decoding without a complaint.
export async function checkMovie(file, screen, { sound = true } = {}) {
  assert.ok((await stat(file)).size > 0, `${file} is not empty`);
  const probe = await run("ffprobe", ["-v", "error", "-show_streams", "-of", "json", file], { timeout: STOP_DEADLINE_MS });
  assert.equal(probe.stderr, "", "ffprobe says nothing on stderr");
  const streams = JSON.parse(probe.stdout).streams;
  const video = streams.filter((stream) => stream.codec_type === "video");
  const audio = streams.filter((stream) => stream.codec_type === "audio");
  assert.equal(streams.length, sound ? 2 : 1, JSON.stringify(streams.map((stream) => stream.codec_type)));
  assert.deepEqual(
    video.map((stream) => [stream.codec_name, stream.width, stream.height]),
    [["h264", screen.width, screen.height]],
  );
  assert.ok(Number(video[0].nb_frames) > 0, `video frames: ${video[0].nb_frames}`);
  if (sound) {
    assert.deepEqual(
      audio.map((stream) => [stream.codec_name, stream.codec_tag_string, stream.sample_rate, stream.channels]),
      [["pcm_s16le", "sowt", "48000", 2]],
    );
    assert.ok(Number(audio[0].duration) > 0, `sound duration: ${audio[0].duration}`);
  }
  // The movie's own timestamps must rise strictly, packet by packet.
  const copy = await run("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-map", "0", "-c", "copy", "-f", "null", "-"], {
    timeout: START_DEADLINE_MS,
  });
  assert.equal(copy.stdout + copy.stderr, "", "the file's timestamps rise strictly");
  // Every frame decodes. The frame rate varies (the phone sends a frame when its screen
  // changes, and at once after a key-frame request), and ffmpeg's re-timing of frames very
  // close together for its null output is its own notice, not the file's.
  const decode = await run("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-f", "null", "-"], {
    timeout: START_DEADLINE_MS,
  });
  // ffmpeg folds a notice that comes again into "Last message repeated N times", which goes
  // with the notice it repeats.
  const said = [];
  let lastIgnored = false;
  for (const line of (decode.stdout + decode.stderr).split("\n")) {
    if (line === "") continue;
    const repeat = /^\s*Last message repeated \d+ times$/.test(line);
    if (!repeat) lastIgnored = line.includes("non monotonically increasing dts to muxer");
    if (!lastIgnored) said.push(line);
  }
  assert.deepEqual(said, [], "ffmpeg decodes the file without a word");
  return { video: video[0], audio: audio[0] };
}
