// The X windows on a display, and asking one to close the way a window manager's close button
// does: a WM_DELETE_WINDOW message. The request speaks the X protocol straight over the display's
// socket, so the tests need no X library and no window manager.
import { execFileSync } from "node:child_process";
import net from "node:net";

// The shown top-level windows with a name, topmost first: [{ id, title }]. Qt keeps a few
// unmapped windows of its own (the selection owner, a group leader); they are left out.
export function xWindows(display) {
  const env = { ...process.env, DISPLAY: display };
  const tree = execFileSync("xwininfo", ["-root", "-children"], { env }).toString();
  return [...tree.matchAll(/^\s*(0x[0-9a-f]+) "((?:[^"\\]|\\.)*)"/gm)]
    .map(([, id, title]) => ({ id: Number.parseInt(id, 16), title }))
    .filter(({ id }) => /Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", String(id)], { env }).toString()));
}

export function windowTitles(display) {
  return xWindows(display).map((window) => window.title);
}

// Reads whole X messages off a socket.
function reader(socket) {
  let buffered = Buffer.alloc(0);
  let waiting = null;
  let failure = null;
  const wake = () => {
    if (!waiting) return;
    if (failure) waiting.reject(failure);
    else if (buffered.length >= waiting.n) {
      const out = buffered.subarray(0, waiting.n);
      buffered = buffered.subarray(waiting.n);
      waiting.resolve(out);
    } else return;
    waiting = null;
  };
  socket.on("data", (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    wake();
  });
  socket.on("error", (error) => {
    failure = error;
    wake();
  });
  socket.on("close", () => {
    failure ??= new Error("the X server closed the connection");
    wake();
  });
  return (n) =>
    new Promise((resolve, reject) => {
      waiting = { n, resolve, reject };
      wake();
    });
}

// One 32-byte reply; an X error (first byte 0) is thrown with its code.
async function reply(read, what) {
  const bytes = await read(32);
  if (bytes[0] === 0) throw new Error(`X error ${bytes[1]} on ${what}`);
  return bytes;
}

// Runs `work` on a fresh connection to the display's X server; `work` gets a way to send a
// request and to wait for the next reply. Every request is followed by a round trip, so an error
// it caused is thrown before this returns.
async function onDisplay(display, work) {
  const number = /^:(\d+)/.exec(display)?.[1];
  if (number === undefined) throw new Error(`not a local display: ${display}`);
  const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
  try {
    const read = reader(socket);
    // Little-endian, protocol 11.0, no authorisation (Xvfb admits local clients).
    socket.write(Buffer.from([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0]));
    const head = await read(8);
    await read(head.readUInt16LE(6) * 4);
    if (head[0] !== 1) throw new Error("the X server refused the connection");
    const send = (request) => socket.write(request);
    await work(send, (what) => reply(read, what));
    socket.write(Buffer.from([43, 0, 1, 0])); // GetInputFocus: the round trip
    await reply(read, "the last request");
  } finally {
    socket.destroy();
  }
}

export function closeXWindow(display, windowId) {
  return onDisplay(display, async (send, next) => {
    const atom = async (name) => {
      const padded = Math.ceil(name.length / 4) * 4;
      const request = Buffer.alloc(8 + padded);
      request.writeUInt8(16, 0); // InternAtom
      request.writeUInt16LE(2 + padded / 4, 2);
      request.writeUInt16LE(name.length, 4);
      request.write(name, 8, "latin1");
      send(request);
      return (await next(`InternAtom ${name}`)).readUInt32LE(8);
    };
    const protocols = await atom("WM_PROTOCOLS");
    const remove = await atom("WM_DELETE_WINDOW");
    // SendEvent with no event mask: delivered to the client that made the window.
    const request = Buffer.alloc(44);
    request.writeUInt8(25, 0);
    request.writeUInt16LE(11, 2);
    request.writeUInt32LE(windowId, 4);
    request.writeUInt32LE(0, 8);
    request.writeUInt8(33, 12); // ClientMessage
    request.writeUInt8(32, 13); // format
    request.writeUInt32LE(windowId, 16);
    request.writeUInt32LE(protocols, 20);
    request.writeUInt32LE(remove, 24);
    send(request);
  });
}

// Puts a window above its siblings, as clicking it would under a window manager.
export function raiseXWindow(display, windowId) {
  return onDisplay(display, async (send) => {
    const request = Buffer.alloc(16);
    request.writeUInt8(12, 0); // ConfigureWindow
    request.writeUInt16LE(4, 2);
    request.writeUInt32LE(windowId, 4);
    request.writeUInt16LE(0x40, 8); // stack-mode
    request.writeUInt32LE(0, 12); // Above
    send(request);
  });
}

// The window with `title`; exactly one must have it.
export function xWindowTitled(display, title) {
  const found = xWindows(display).filter((window) => window.title === title);
  if (found.length !== 1) throw new Error(`${found.length} windows titled ${JSON.stringify(title)}`);
  return found[0].id;
}
