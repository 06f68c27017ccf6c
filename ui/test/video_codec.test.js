import assert from "node:assert/strict";
import { test } from "node:test";
import { codecFromConfig, parseChannelMessage } from "../src/video_codec.js";

const hex = (text) => Uint8Array.from(text.replace(/\s+/g, "").match(/../g), (b) => parseInt(b, 16));

// Codec configurations as encoders wrote them (SPS and PPS with start codes).
const BASELINE_720P =
  "00000001 6742c01f 8c8d405a 050d3701 0d010784 4235 00000001 68ce3c80";
const HIGH_1080X2400 =
  "00000001 67640c32 ac191a80 44012de5 e6e021a0 20f08846 a0 00000001 68ce3c80";
const MAIN_640X360 =
  "00000001 674d4c1e 8c8d4050 17fcb370 10d01078 44235 0 00000001 68ce3c80";

test("codecFromConfig reads profile, constraints and level from the SPS", () => {
  const cases = [
    { name: "baseline, four-byte start code", bytes: hex(BASELINE_720P), want: "avc1.42c01f" },
    { name: "high profile", bytes: hex(HIGH_1080X2400), want: "avc1.640c32" },
    { name: "main profile", bytes: hex(MAIN_640X360), want: "avc1.4d4c1e" },
    { name: "three-byte start code", bytes: hex(BASELINE_720P.replace(/^00000001/, "000001")), want: "avc1.42c01f" },
    {
      name: "SPS after an access unit delimiter",
      bytes: hex("00000001 0910 00000001 6764002a ac2b40 00000001 68ee3cb0"),
      want: "avc1.64002a",
    },
    {
      name: "NAL header with nal_ref_idc bits other than 3",
      bytes: hex("000001 27 4d4028 aa"),
      want: "avc1.4d4028",
    },
    { name: "PPS only", bytes: hex("00000001 68ce3c80"), want: "avc1.42e01f" },
    { name: "SPS cut before its level byte", bytes: hex("00000001 674d40"), want: "avc1.42e01f" },
    { name: "SPS ending with its level byte", bytes: hex("000001 67 64001f"), want: "avc1.64001f" },
    { name: "no start code", bytes: hex("6742c01f8c8d"), want: "avc1.42e01f" },
    { name: "empty", bytes: new Uint8Array(0), want: "avc1.42e01f" },
  ];
  for (const { name, bytes, want } of cases) assert.equal(codecFromConfig(bytes), want, name);
});

test("parseChannelMessage splits kind, key flag, value and payload", () => {
  const size = parseChannelMessage(hex("00 00 00000438 00000960"));
  assert.deepEqual([size.kind, size.key, size.high, size.low, size.payload.length], [0, false, 1080, 2400, 0]);

  const frame = parseChannelMessage(hex("02 01 00000001 00000002 00000001 65"));
  assert.deepEqual([frame.kind, frame.key, frame.value], [2, true, 0x100000002]);
  assert.deepEqual([...frame.payload], [0, 0, 0, 1, 0x65]);

  const delta = parseChannelMessage(hex("02 02 0000000000000000 41"));
  assert.equal(delta.key, false, "only bit 0 marks a key frame");

  const config = parseChannelMessage([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa]);
  assert.deepEqual([config.kind, [...config.payload]], [1, [0xaa]], "an array of byte values is accepted");

  assert.equal(parseChannelMessage(hex("00 00 0000043800000")), null, "nine bytes are too short");
  assert.equal(parseChannelMessage(new Uint8Array(0)), null);

  // A view into a larger buffer, as the bridge hands it over.
  const buffer = hex("ffffffff 02 01 0000000000000007 65").buffer;
  const viewed = parseChannelMessage(new Uint8Array(buffer, 4));
  assert.deepEqual([viewed.kind, viewed.value, [...viewed.payload]], [2, 7, [0x65]]);
});
