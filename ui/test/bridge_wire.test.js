import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  bridgeUrl,
  decodeChannelFrame,
  encodeArgs,
  encodeBinaryCall,
  parseFragment,
} from "../src/bridge_wire.js";

describe("encodeBinaryCall", () => {
  const cases = [
    {
      name: "ascii name and a body",
      id: 7,
      cmd: "save_screenshot",
      body: Uint8Array.of(0x89, 0x50, 0x4e, 0x47),
      want: [
        0, 0, 0, 7,
        0, 15,
        ...[..."save_screenshot"].map((c) => c.charCodeAt(0)),
        0x89, 0x50, 0x4e, 0x47,
      ],
    },
    {
      // "é" is two bytes and "📷" four: the length counts bytes, not characters.
      name: "multi-byte UTF-8 name, empty body",
      id: 0x01020304,
      cmd: "é📷",
      body: new Uint8Array(0),
      want: [1, 2, 3, 4, 0, 6, 0xc3, 0xa9, 0xf0, 0x9f, 0x93, 0xb7],
    },
    {
      name: "largest id, body given as an ArrayBuffer",
      id: 0xffffffff,
      cmd: "x",
      body: Uint8Array.of(0, 255).buffer,
      want: [0xff, 0xff, 0xff, 0xff, 0, 1, 0x78, 0, 255],
    },
    {
      name: "body that is a view into a larger buffer",
      id: 256,
      cmd: "ab",
      body: new Uint8Array(Uint8Array.of(9, 8, 7, 6).buffer, 1, 2),
      want: [0, 0, 1, 0, 0, 2, 0x61, 0x62, 8, 7],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const frame = encodeBinaryCall(c.id, c.cmd, c.body);
      assert.ok(frame instanceof Uint8Array);
      assert.deepEqual([...frame], c.want);
    });
  }

  const bad = [
    { name: "negative id", id: -1, cmd: "a" },
    { name: "id above u32", id: 2 ** 32, cmd: "a" },
    { name: "fractional id", id: 1.5, cmd: "a" },
    { name: "name over 65535 bytes", id: 1, cmd: "é".repeat(32768) },
  ];
  for (const c of bad) {
    it(`rejects ${c.name}`, () => {
      assert.throws(() => encodeBinaryCall(c.id, c.cmd, new Uint8Array(0)), RangeError);
    });
  }
});

describe("decodeChannelFrame", () => {
  const cases = [
    { name: "empty frame", bytes: [], want: null },
    { name: "three bytes", bytes: [0, 0, 1], want: null },
    { name: "header only", bytes: [0, 0, 0, 5], want: { channel: 5, message: [] } },
    { name: "id and message", bytes: [0, 1, 0, 2, 10, 20, 30], want: { channel: 0x10002, message: [10, 20, 30] } },
    { name: "largest id", bytes: [0xff, 0xff, 0xff, 0xff, 1], want: { channel: 0xffffffff, message: [1] } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = decodeChannelFrame(Uint8Array.from(c.bytes).buffer);
      if (c.want === null) {
        assert.equal(got, null);
        return;
      }
      assert.equal(got.channel, c.want.channel);
      assert.deepEqual([...got.message], c.want.message);
    });
  }

  it("returns a view on the received buffer, not a copy", () => {
    const buffer = Uint8Array.of(0, 0, 0, 1, 42, 43).buffer;
    const { message } = decodeChannelFrame(buffer);
    assert.equal(message.buffer, buffer);
    assert.equal(message.byteOffset, 4);
    assert.equal(message.byteLength, 2);
  });
});

describe("parseFragment", () => {
  const cases = [
    { hash: "#secret=00ff", want: { secret: "00ff", bridge: null, window: null, mirror: null, name: null } },
    { hash: "#secret=ab12&bridge=127.0.0.1:1234", want: { secret: "ab12", bridge: "127.0.0.1:1234", window: null, mirror: null, name: null } },
    { hash: "#bridge=127.0.0.1:9&secret=cd", want: { secret: "cd", bridge: "127.0.0.1:9", window: null, mirror: null, name: null } },
    { hash: "secret=ee", want: { secret: "ee", bridge: null, window: null, mirror: null, name: null } },
    { hash: "#bridge=127.0.0.1%3A5", want: { secret: null, bridge: "127.0.0.1:5", window: null, mirror: null, name: null } },
    { hash: "#secret=", want: { secret: null, bridge: null, window: null, mirror: null, name: null } },
    { hash: "", want: { secret: null, bridge: null, window: null, mirror: null, name: null } },
    { hash: undefined, want: { secret: null, bridge: null, window: null, mirror: null, name: null } },
    {
      hash: "#secret=ab&bridge=127.0.0.1:2&window=main",
      want: { secret: "ab", bridge: "127.0.0.1:2", window: "main", mirror: null, name: null },
    },
    {
      hash: "#secret=ab&bridge=127.0.0.1:2&window=mirror-3&mirror=10.0.0.7%3A5555&name=Pixel%207%20%26%20co",
      want: { secret: "ab", bridge: "127.0.0.1:2", window: "mirror-3", mirror: "10.0.0.7:5555", name: "Pixel 7 & co" },
    },
  ];
  for (const c of cases) {
    it(`parses ${JSON.stringify(c.hash)}`, () => {
      assert.deepEqual(parseFragment(c.hash), c.want);
    });
  }
});

describe("bridgeUrl", () => {
  const cases = [
    {
      name: "page served by the bridge itself",
      location: new URL("http://127.0.0.1:4711/#secret=0a1b2c"),
      want: "ws://127.0.0.1:4711/bridge?secret=0a1b2c",
    },
    {
      name: "page in the app window, bridge named in the fragment",
      location: new URL("talvio://app/#secret=deadbeef&bridge=127.0.0.1:39001"),
      want: "ws://127.0.0.1:39001/bridge?secret=deadbeef",
    },
    {
      name: "page in a named window of the app",
      location: new URL("talvio://app/#secret=deadbeef&bridge=127.0.0.1:39001&window=mirror-2&mirror=R58M"),
      want: "ws://127.0.0.1:39001/bridge?secret=deadbeef&window=mirror-2",
    },
    {
      name: "fragment bridge wins over the page host",
      location: new URL("http://127.0.0.1:80/#bridge=127.0.0.1:81&secret=01"),
      want: "ws://127.0.0.1:81/bridge?secret=01",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.equal(bridgeUrl(c.location), c.want);
    });
  }

  for (const href of ["http://127.0.0.1:4711/", "http://127.0.0.1:4711/#bridge=127.0.0.1:1"]) {
    it(`throws without a secret: ${href}`, () => {
      assert.throws(() => bridgeUrl(new URL(href)), /secret/);
    });
  }
});

describe("encodeArgs", () => {
  class FakeChannel {
    constructor(id) {
      this.channelId = id;
      this.onmessage = () => {};
    }
  }
  const cases = [
    { name: "no arguments", args: undefined, want: {} },
    { name: "plain values pass through", args: { serial: "abc", n: 3, on: false, none: null }, want: { serial: "abc", n: 3, on: false, none: null } },
    { name: "top-level channel", args: { channel: new FakeChannel(4) }, want: { channel: { channel: 4 } } },
    {
      name: "channel nested in objects and arrays",
      args: { opts: { video: new FakeChannel(9), list: [1, new FakeChannel(0)] } },
      want: { opts: { video: { channel: 9 }, list: [1, { channel: 0 }] } },
    },
    { name: "object with a non-integer channelId is data", args: { x: { channelId: "7" } }, want: { x: { channelId: "7" } } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = encodeArgs(c.args);
      assert.deepEqual(got, c.want);
      assert.deepEqual(JSON.parse(JSON.stringify(got)), c.want);
    });
  }

  it("takes a predicate for what counts as a channel", () => {
    const marked = { channelId: 3, marked: true };
    const unmarked = { channelId: 5 };
    const got = encodeArgs({ a: marked, b: unmarked }, (v) => v?.marked === true);
    assert.deepEqual(got, { a: { channel: 3 }, b: { channelId: 5 } });
  });

  it("does not change the caller's object", () => {
    const args = { inner: { ch: new FakeChannel(2) } };
    encodeArgs(args);
    assert.ok(args.inner.ch instanceof FakeChannel);
  });
});
