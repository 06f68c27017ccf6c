// How decoded frames reach the screen. A frame is shown or dropped, never queued behind a
// slow presenter: a queue of decoded frames is latency that only a key frame would clear.
// Pure logic: the engine's objects (frames, writers, animation frames) come in as arguments.

// Writes frames to a video track with at most one write in flight. A frame decoded while a
// write is pending waits, and a newer one replaces it (the replaced frame is closed).
export class TrackPresenter {
  // write(frame) returns a promise that settles when the track has taken the frame.
  constructor(write) {
    this.write = write;
    this.writing = false;
    this.waiting = null;
    this.closed = false;
  }

  present(frame) {
    if (this.closed) {
      frame.close();
      return;
    }
    if (this.writing) {
      this.waiting?.close();
      this.waiting = frame;
      return;
    }
    this.send(frame);
  }

  send(frame) {
    this.writing = true;
    let written;
    try {
      written = Promise.resolve(this.write(frame));
    } catch (error) {
      written = Promise.reject(error);
    }
    const done = () => {
      // The track keeps its own reference; ours goes now (a second close is harmless).
      frame.close();
      this.writing = false;
      const next = this.waiting;
      this.waiting = null;
      if (next) this.present(next);
    };
    written.then(done, done);
  }

  close() {
    this.closed = true;
    this.waiting?.close();
    this.waiting = null;
  }
}

// Draws the newest decoded frame in the next animation frame; frames decoded before it comes
// are closed undrawn.
export class AnimationPresenter {
  // draw(frame) paints it; requestFrame(callback) runs the callback before the next paint.
  constructor(draw, requestFrame) {
    this.draw = draw;
    this.requestFrame = requestFrame;
    this.latest = null;
    this.scheduled = false;
    this.closed = false;
  }

  present(frame) {
    if (this.closed) {
      frame.close();
      return;
    }
    this.latest?.close();
    this.latest = frame;
    if (this.scheduled) return;
    this.scheduled = true;
    this.requestFrame(() => this.paint());
  }

  paint() {
    this.scheduled = false;
    const frame = this.latest;
    this.latest = null;
    if (!frame) return;
    try {
      this.draw(frame);
    } finally {
      frame.close();
    }
  }

  close() {
    this.closed = true;
    this.latest?.close();
    this.latest = null;
  }
}

// Which encoded chunks go to the decoder. Every chunk is decoded in order, since frames
// depend on earlier ones; but once the decoder's queue holds `maxQueued` chunks it is behind,
// and catching up would only show old pictures late, so chunks are dropped until the next
// key frame. Each chunk dropped that way asks for a key frame (the owner limits how often the
// phone is asked), so a request that went unanswered is made again. A key frame needs nothing
// before it: one that finds the queue still full goes ahead of the backlog, which is dropped.
export const DECODE = "decode";
export const DROP = "drop"; // waiting for the key frame that follows a configuration
export const OVERLOAD = "overload"; // dropped while behind: a key frame is needed
export const FLUSH = "flush"; // a key frame: drop the decoder's backlog, then decode it

export class DecodeGate {
  constructor(maxQueued) {
    this.maxQueued = maxQueued;
    this.waitingForKey = true;
    this.behind = false;
  }

  admit(isKey, queued) {
    if (this.waitingForKey && !isKey) return this.behind ? OVERLOAD : DROP;
    const full = queued >= this.maxQueued;
    if (full && !isKey) {
      this.waitingForKey = true;
      this.behind = true;
      return OVERLOAD;
    }
    this.waitingForKey = false;
    this.behind = false;
    return full ? FLUSH : DECODE;
  }

  // A new configuration, or a new decoder: its key frame comes next.
  waitForKey() {
    this.waitingForKey = true;
  }
}
