// Wire forms of the page <-> back-end bridge. Pure functions: no DOM, no socket,
// so the Node test runner can import this module directly.

const utf8 = new TextEncoder();

// The secret (and, inside the app window, the bridge address) travel in the
// URL fragment so they are never sent to a server or written to a log.
export function parseFragment(hash) {
  const params = new URLSearchParams(String(hash ?? "").replace(/^#/, ""));
  return {
    secret: params.get("secret") || null,
    bridge: params.get("bridge") || null,
    window: params.get("window") || null,
    // In a mirror window: the phone it shows, and that phone's name.
    mirror: params.get("mirror") || null,
    name: params.get("name") || null,
  };
}

// Where the bridge listens: named in the fragment inside the app window, else the page's own host.
export function bridgeHost(location) {
  return parseFragment(location.hash).bridge || location.host;
}

export function bridgeUrl(location) {
  const { secret, window } = parseFragment(location.hash);
  if (!secret) {
    throw new Error("The page address has no bridge secret (expected #secret=<hex>).");
  }
  const host = bridgeHost(location);
  // The window the page is in, so that window operations reach that window.
  const named = window ? `&window=${encodeURIComponent(window)}` : "";
  return `ws://${host}/bridge?secret=${encodeURIComponent(secret)}${named}`;
}

// u32 BE call id, u16 BE name length, UTF-8 name, then the body as is.
export function encodeBinaryCall(id, cmd, bytes) {
  if (!Number.isInteger(id) || id < 0 || id > 0xffffffff) {
    throw new RangeError(`Call id out of range: ${id}`);
  }
  const name = utf8.encode(cmd);
  if (name.length > 0xffff) {
    throw new RangeError("Command name is longer than 65535 bytes.");
  }
  const body = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const frame = new Uint8Array(6 + name.length + body.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, id);
  view.setUint16(4, name.length);
  frame.set(name, 6);
  frame.set(body, 6 + name.length);
  return frame;
}

// u32 BE channel id, then one channel message; the message is a view, not a copy.
export function decodeChannelFrame(buffer) {
  if (buffer.byteLength < 4) return null;
  const channel = new DataView(buffer, 0, 4).getUint32(0);
  return { channel, message: new Uint8Array(buffer, 4) };
}

const hasChannelId = (value) =>
  value !== null && typeof value === "object" && Number.isInteger(value.channelId);

function isPlainObject(value) {
  if (value === null || typeof value !== "object") return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Channels are passed by reference: the back end only ever sees their id.
export function encodeArgs(args, isChannel = hasChannelId) {
  const encode = (value) => {
    if (isChannel(value)) return { channel: value.channelId };
    if (Array.isArray(value)) return value.map(encode);
    if (isPlainObject(value)) {
      const out = {};
      for (const [key, inner] of Object.entries(value)) out[key] = encode(inner);
      return out;
    }
    return value;
  };
  return encode(args ?? {});
}
