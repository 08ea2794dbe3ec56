import { describe, expect, it, vi } from "vitest";
import { keyAction, runKeyAction, type KeyTarget } from "./keys";

function target(over: Partial<Record<"position" | "duration" | "volume", number>> & { fullscreen?: boolean; panel?: boolean } = {}) {
  const t = {
    position: () => over.position ?? 30,
    duration: () => over.duration ?? 100,
    fullscreen: () => over.fullscreen ?? false,
    storedVolume: () => over.volume ?? 75,
    toggleFullscreen: vi.fn(),
    togglePlayPause: vi.fn(),
    seekTo: vi.fn(),
    setVolume: vi.fn(),
    toggleMute: vi.fn(),
    panelOpen: () => over.panel ?? false,
    closePanel: vi.fn(),
    acceptSkip: vi.fn(),
  } satisfies KeyTarget;
  return t;
}

describe("player keys", () => {
  it.each([
    ["f", "fullscreen"],
    ["F", "fullscreen"],
    ["а", "fullscreen"],
    ["А", "fullscreen"],
    ["Escape", "escape"],
    [" ", "playPause"],
    ["ArrowLeft", "back"],
    ["ArrowRight", "forward"],
    ["ArrowUp", "louder"],
    ["ArrowDown", "quieter"],
    ["m", "mute"],
    ["M", "mute"],
    ["s", "skip"],
    ["S", "skip"],
    ["ы", "skip"],
    ["Ы", "skip"],
    ["k", undefined],
    ["Enter", undefined],
    ["ь", undefined],
  ])("%j → %s", (key, action) => {
    expect(keyAction(key)).toBe(action);
  });

  it.each([
    ["back", { position: 6 }, "seekTo", 0],
    ["back", { position: 30 }, "seekTo", 20],
    ["forward", { position: 96, duration: 100 }, "seekTo", 100],
    ["forward", { position: 30, duration: Number.NaN }, "seekTo", 40],
    ["louder", { volume: 98 }, "setVolume", 103], // the engine clamps it to 100
    ["quieter", { volume: 75 }, "setVolume", 70],
  ] as const)("%s with %j → %s(%d)", (action, over, op, value) => {
    const t = target(over);
    runKeyAction(action, t);
    expect(t[op]).toHaveBeenCalledWith(value);
  });

  it.each([
    ["mute", "toggleMute"],
    ["skip", "acceptSkip"],
  ] as const)("%s → %s", (action, op) => {
    const t = target();
    runKeyAction(action, t);
    expect(t[op]).toHaveBeenCalledTimes(1);
  });

  it("Escape leaves fullscreen and does nothing outside it", () => {
    const inside = target({ fullscreen: true });
    runKeyAction("escape", inside);
    expect(inside.toggleFullscreen).toHaveBeenCalledTimes(1);
    const outside = target({ fullscreen: false });
    runKeyAction("escape", outside);
    expect(outside.toggleFullscreen).not.toHaveBeenCalled();
  });

  it("Escape closes the settings panel first, even in fullscreen", () => {
    const t = target({ fullscreen: true, panel: true });
    runKeyAction("escape", t);
    expect(t.closePanel).toHaveBeenCalledTimes(1);
    expect(t.toggleFullscreen).not.toHaveBeenCalled();
  });
});
