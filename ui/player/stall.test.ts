import { createRoot, createSignal } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStallWatch, STALL_MS } from "./stall";

describe("stall watch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function watch() {
    return createRoot((dispose) => {
      const [position, setPosition] = createSignal(0);
      const [paused, setPaused] = createSignal(false);
      return { stalled: createStallWatch(position, paused), setPosition, setPaused, dispose };
    });
  }

  it("is stalled a minute after the last move while playing, and not while paused", () => {
    const w = watch();
    vi.advanceTimersByTime(STALL_MS - 1000);
    w.setPosition(5); // a move starts the minute over
    vi.advanceTimersByTime(STALL_MS - 1000);
    expect(w.stalled()).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(w.stalled()).toBe(true);
    w.setPosition(6);
    expect(w.stalled()).toBe(false);
    w.setPaused(true);
    vi.advanceTimersByTime(2 * STALL_MS);
    expect(w.stalled()).toBe(false);
    w.setPaused(false);
    vi.advanceTimersByTime(STALL_MS);
    expect(w.stalled()).toBe(true);
    w.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });
});
