// The only module that knows about the transport: one WebSocket to the
// application's loopback bridge carrying calls, events and channel frames, and
// HTTP POSTs for large call bodies (the WebSocket takes those in slowly).
import { bridgeHost, bridgeUrl, decodeChannelFrame, encodeArgs, encodeBinaryCall, parseFragment } from "./bridge_wire.js";

const LOST = "The connection to Talvio's back end was lost.";

const pending = new Map(); // call id -> { resolve, reject }
const listeners = new Map(); // event name -> Set of handlers
const channels = new Map(); // channel id -> Channel
const queue = []; // frames written before the socket opened
let socket = null;
let lost = false;
let nextCallId = 1;
let nextChannelId = 1;

function setState(state) {
  document.documentElement.dataset.bridge = state;
}

function connect() {
  if (socket || lost) return;
  setState("connecting");
  try {
    socket = new WebSocket(bridgeUrl(location));
  } catch (error) {
    console.error(error);
    closeAll();
    return;
  }
  socket.binaryType = "arraybuffer";
  socket.addEventListener("open", () => {
    setState("connected");
    for (const frame of queue.splice(0)) socket.send(frame);
  });
  socket.addEventListener("message", (event) => {
    if (typeof event.data === "string") onText(event.data);
    else onBinary(event.data);
  });
  socket.addEventListener("error", closeAll);
  socket.addEventListener("close", closeAll);
}

function closeAll() {
  if (lost) return;
  lost = true;
  queue.length = 0;
  setState("closed");
  for (const { reject } of pending.values()) reject(LOST);
  pending.clear();
}

function onText(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    console.warn("Bridge sent text that is not JSON:", text);
    return;
  }
  if (typeof msg.event === "string") {
    for (const handler of listeners.get(msg.event) ?? []) {
      try {
        handler(msg.payload);
      } catch (error) {
        console.error(error);
      }
    }
    return;
  }
  const call = pending.get(msg.id);
  if (!call) return;
  pending.delete(msg.id);
  if ("err" in msg) call.reject(msg.err);
  else call.resolve(msg.ok);
}

function onBinary(buffer) {
  const frame = decodeChannelFrame(buffer);
  if (!frame) return;
  const channel = channels.get(frame.channel);
  if (channel && typeof channel.onmessage === "function") channel.onmessage(frame.message);
}

function call(id, frame) {
  connect();
  if (lost) return Promise.reject(LOST);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    if (socket.readyState === WebSocket.OPEN) socket.send(frame);
    else queue.push(frame);
  });
}

// Rejects with the back end's error text as a plain string, to be shown unchanged.
export function invoke(cmd, args = {}) {
  const id = nextCallId++;
  return call(id, JSON.stringify({ id, cmd, args: encodeArgs(args) }));
}

export function invokeBinary(cmd, bytes) {
  const id = nextCallId++;
  return call(id, encodeBinaryCall(id, cmd, bytes));
}

// Sends the body as is, streamed by the browser from a Blob. A Blob of no type
// and no custom header keep the request "simple", so the window's page needs no
// preflight. Rejects as invokeBinary does, with the back end's text as a string;
// a request that could not be made (body unreadable, back end gone) rejects with
// the browser's Error.
export async function postBinary(cmd, body) {
  const { secret } = parseFragment(location.hash);
  const url = `http://${bridgeHost(location)}/call/${encodeURIComponent(cmd)}?secret=${encodeURIComponent(secret ?? "")}`;
  const response = await fetch(url, { method: "POST", body, cache: "no-store", credentials: "omit" });
  if (!response.ok) throw (await response.text()).trim() || `The back end answered ${response.status}.`;
  const msg = await response.json();
  if ("err" in msg) throw msg.err;
  return msg.ok;
}

export function listen(event, handler) {
  connect();
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

// A channel lives from its creation until close(); the back end addresses it by id.
export class Channel {
  onmessage = null;

  constructor() {
    this.channelId = nextChannelId++;
    channels.set(this.channelId, this);
  }

  close() {
    channels.delete(this.channelId);
  }
}

connect();
