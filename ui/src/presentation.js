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
// depend on earlier ones; but once the oldest chunk given to the decoder has waited
// `maxWaitMs` for its picture, the decoder is behind, and catching up would only show old
// pictures late, so chunks are dropped until the next key frame, which the phone is asked
// for. The bound is a wait rather than a count because frames come in bursts (after a stall,
// or behind a large key frame) that a fast decoder clears in a few milliseconds. Skipping
// ahead pays only when a key frame can be asked for now: when it cannot (asked a moment ago,
// or a view-only session), the decoder keeps up as best it can rather than freeze the picture
// until the phone's next key frame. While waiting, each dropped chunk asks again when it may,
// so a request that went unanswered is made again. A key frame needs nothing before it: one
// that finds the decoder behind goes ahead of the backlog, which is dropped.
export const DECODE = "decode";
export const DROP = "drop"; // waiting for the key frame that follows a configuration
export const OVERLOAD = "overload"; // dropped while behind: ask for a key frame
export const FLUSH = "flush"; // a key frame: drop the decoder's backlog, then decode it

export class DecodeGate {
  constructor(maxWaitMs) {
    this.maxWaitMs = maxWaitMs;
    this.waitingForKey = true;
    this.behind = false;
  }

  // waitedMs: how long the oldest chunk given to the decoder has waited for its picture (0
  // when none waits); canAsk: whether the phone may be asked for a key frame now.
  admit(isKey, waitedMs, canAsk) {
    if (this.waitingForKey && !isKey) return this.behind && canAsk ? OVERLOAD : DROP;
    const late = waitedMs >= this.maxWaitMs;
    if (late && !isKey && canAsk) {
      this.waitingForKey = true;
      this.behind = true;
      return OVERLOAD;
    }
    this.waitingForKey = false;
    this.behind = false;
    return late && isKey ? FLUSH : DECODE;
  }

  // A new configuration, or a new decoder: its key frame comes next.
  waitForKey() {
    this.waitingForKey = true;
  }
}
