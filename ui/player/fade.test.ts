import { createRoot, createSignal } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createControlsFade, FADE_FADING, FADE_FULL, FADE_GONE } from "./fade";

describe("controls fade", () => {
  let now = 0;
  let disposeRoot: () => void;
  const advance = (ms: number) => {
    now += ms;
    vi.advanceTimersByTime(ms);
  };
  function setup(startPaused = false, startStarted = true) {
    return createRoot((dispose) => {
      disposeRoot = dispose;
      const [paused, setPaused] = createSignal(startPaused);
      const [started, setStarted] = createSignal(startStarted);
      return { fade: createControlsFade(paused, started, () => now), setPaused, setStarted };
    });
  }
  beforeEach(() => {
    vi.useFakeTimers();
    now = 0;
  });
  afterEach(() => {
    disposeRoot();
    vi.useRealTimers();
  });

  it.each([
    [2249, FADE_FULL],
    [2250, FADE_FADING],
    [2499, FADE_FADING],
    [2500, FADE_GONE],
  ])("after %d ms of playback without activity: %d", (ms, value) => {
    const { fade } = setup();
    advance(ms);
    expect(fade.value()).toBe(value);
  });

  it("activity brings it back and starts the 2.25 s again", () => {
    const { fade } = setup();
    advance(2000);
    fade.wake();
    advance(2000);
    expect(fade.value()).toBe(FADE_FULL);
    advance(600);
    expect(fade.value()).toBe(FADE_GONE);
    fade.wake();
    expect(fade.value()).toBe(FADE_FULL);
  });

  it("never fades while paused, nor before a stream has started", () => {
    const paused = setup(true);
    advance(10_000);
    expect(paused.fade.value()).toBe(FADE_FULL);
    paused.setPaused(false);
    advance(2500);
    expect(paused.fade.value()).toBe(FADE_GONE);
    paused.setPaused(true);
    expect(paused.fade.value()).toBe(FADE_FULL);
    disposeRoot();
    const waiting = setup(false, false);
    advance(10_000);
    expect(waiting.fade.value()).toBe(FADE_FULL);
  });

  it("arms one timer at a time, none once gone", () => {
    const { fade } = setup();
    for (let i = 0; i < 50; i++) fade.wake();
    expect(vi.getTimerCount()).toBe(1);
    advance(2500);
    expect(vi.getTimerCount()).toBe(0);
  });
});
