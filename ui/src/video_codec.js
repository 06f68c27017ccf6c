// The video channel's message framing and the codec string, as pure functions.

export const KIND_SIZE = 0;
export const KIND_CONFIG = 1;
export const KIND_FRAME = 2;

// kind u8, flags u8, value u64 big-endian, payload. Null when too short.
export function parseChannelMessage(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
  if (data.length < 10) return null;
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const high = view.getUint32(2);
  const low = view.getUint32(6);
  return {
    kind: data[0],
    key: (data[1] & 1) === 1,
    high,
    low,
    // Exact up to 2^53, far beyond any presentation time in microseconds.
    value: high * 0x100000000 + low,
    payload: data.subarray(10),
  };
}

const hex2 = (byte) => byte.toString(16).padStart(2, "0");

// "avc1.PPCCLL" from the first sequence parameter set after a start code:
// profile, constraint flags and level, as the decoder expects them.
export function codecFromConfig(bytes) {
  for (let t = 0; t + 4 < bytes.length; t++) {
    if (bytes[t] !== 0 || bytes[t + 1] !== 0 || bytes[t + 2] !== 1) continue;
    const n = t + 3;
    if ((bytes[n] & 0x1f) === 7 && n + 3 < bytes.length) {
      return `avc1.${hex2(bytes[n + 1])}${hex2(bytes[n + 2])}${hex2(bytes[n + 3])}`;
    }
  }
  return "avc1.42e01f";
}
