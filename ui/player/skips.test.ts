import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SkipMoment } from "../core/api-types";
import { skipHistory } from "../core/preferences";
import { getStoredValue, setStoredValue } from "../core/storage";
import { installFakeHost, removeFakeHost } from "../testing/fakeHost";
import {
  applicableMoments,
  armedAction,
  findMoment,
  historyAfter,
  readHistory,
  SkipPrompt,
  skipsCategory,
} from "./skips";

const opening: SkipMoment = { id: 11, from: 90, to: 180, momentType: "Опенинг", translation: "AniDUB", moderated: true };
const ending: SkipMoment = { id: 12, from: 1300, to: 1390, momentType: "Эндинг", translation: "AniDUB", moderated: false };
const other: SkipMoment = { id: 13, from: 80, to: 170, momentType: "Опенинг", translation: "Persona99", moderated: true };

describe("findMoment", () => {
  it.each([
    [87.9, 2, undefined],
    [88, 2, 11],
    [180, 2, 11],
    [181, 2, undefined],
    [89, 0, undefined],
    [1300, 0, 12],
  ])("at %d s with a lead of %d s → %j", (position, lead, id) => {
    expect(findMoment(position, [opening, ending], lead)?.id).toBe(id);
  });

  it("takes the first in list order", () => {
    expect(findMoment(100, [other, opening], 0)?.id).toBe(13);
  });
});

describe("which moments apply", () => {
  it.each([
    [null, [11]],
    ["", [11]],
    ["v", [11]], // one character counts as "verified"
    ["verified", [11]],
    ["all", [11, 12]],
    ["none", []],
    ["everything", [11]], // an unknown name reads as the default
  ])("skips_category %j → %j", (raw, ids) => {
    expect(applicableMoments([opening, ending, other], "AniDUB", skipsCategory(raw)).map((m) => m.id)).toEqual(ids);
  });
});

describe("skip history", () => {
  it.each([
    ["skip,skip", "skip"],
    ["no_skip,no_skip,skip", "no_skip"],
    ["skip,no_skip", undefined],
    ["skip", undefined],
    [",skip,,skip", "skip"], // empty entries are dropped
    ["maybe,maybe", undefined],
    ["", undefined],
  ])("%j arms %j", (raw, action) => {
    expect(armedAction(readHistory(raw))).toBe(action);
  });

  it.each([
    ["no_skip", ["skip", "skip", "skip"], "no_skip,skip,skip"],
    ["skip", ["no_skip"], "skip,no_skip"],
    ["skip", [], "skip"],
  ] as const)("%s after %j stores %j", (action, snapshot, stored) => {
    expect(historyAfter(action, snapshot).join(",")).toBe(stored);
  });
});

describe("the skip prompt", () => {
  let now = 0;
  const seek = vi.fn();
  const prompt = (history: string) => {
    setStoredValue(skipHistory.key, history);
    return new SkipPrompt(seek, () => now);
  };

  beforeEach(() => {
    installFakeHost();
    vi.useFakeTimers();
    now = 0;
    seek.mockReset();
  });
  afterEach(() => {
    vi.useRealTimers();
    removeFakeHost();
    localStorage.clear();
  });
  const advance = (ms: number) => {
    now += ms;
    vi.advanceTimersByTime(ms);
  };

  it("offers a moment once per opening, from 2 s before it to its end", () => {
    const p = prompt("");
    p.update(87, [opening], true);
    expect(p.shown()).toBeUndefined();
    p.update(88, [opening], true);
    expect(p.shown()?.id).toBe(11);
    p.update(181, [opening], true);
    expect(p.shown()).toBeUndefined();
    p.update(100, [opening], true); // seeking back does not offer it again
    expect(p.shown()).toBeUndefined();
  });

  it("does nothing at position 0 or without moments", () => {
    const p = prompt("");
    p.update(0, [{ ...opening, from: 0 }], true);
    p.update(100, undefined, true);
    expect(p.shown()).toBeUndefined();
  });

  it("skip jumps to the end and stores the action before the snapshot's first two", () => {
    const p = prompt("no_skip,skip,no_skip");
    p.update(95, [opening], true);
    p.press("skip");
    expect(seek).toHaveBeenCalledWith(180);
    expect(getStoredValue(skipHistory.key)).toBe("skip,no_skip,skip");
    expect(p.shown()?.id).toBe(11); // stays until the position passes the end
  });

  it("watch hides the prompt at the next update and keeps it hidden", () => {
    const p = prompt("");
    p.update(95, [opening], true);
    p.press("no_skip");
    p.update(96, [opening], true);
    expect(p.shown()).toBeUndefined();
    expect(seek).not.toHaveBeenCalled();
    expect(getStoredValue(skipHistory.key)).toBe("no_skip");
  });

  it("two no_skip entries hide it by themselves after 5 s of playback", () => {
    const p = prompt("no_skip,no_skip");
    p.update(95, [opening], true);
    expect(p.pending()).toBe("no_skip");
    advance(4990);
    expect(p.pending()).toBe("no_skip");
    advance(10);
    expect(p.pending()).toBeUndefined();
    p.update(100, [opening], true);
    expect(p.shown()).toBeUndefined();
    expect(getStoredValue(skipHistory.key)).toBe("no_skip,no_skip,no_skip");
  });

  it("a press during automatic skipping ends it: only the press counts", () => {
    const p = prompt("skip,skip");
    p.update(95, [opening], true);
    advance(2000);
    p.press("no_skip");
    advance(10_000);
    expect(seek).not.toHaveBeenCalled();
    expect(getStoredValue(skipHistory.key)).toBe("no_skip,skip,skip");
  });

  it("the countdown stands still while paused or buffering", () => {
    const p = prompt("skip,skip");
    p.update(95, [opening], true);
    advance(3000);
    p.setClock(false);
    advance(60_000);
    expect(seek).not.toHaveBeenCalled();
    expect(p.left()).toBe(2000);
    p.setClock(true);
    advance(1999);
    expect(seek).not.toHaveBeenCalled();
    advance(1);
    expect(seek).toHaveBeenCalledWith(180);
    expect(getStoredValue(skipHistory.key)).toBe("skip,skip,skip");
  });

  it("a history that begins skip, no_skip arms nothing", () => {
    const p = prompt("skip,no_skip");
    p.update(95, [opening], true);
    expect(p.pending()).toBeUndefined();
    advance(10_000);
    expect(seek).not.toHaveBeenCalled();
  });

  it("dispose stops a running countdown", () => {
    const p = prompt("skip,skip");
    p.update(95, [opening], true);
    p.dispose();
    advance(10_000);
    expect(seek).not.toHaveBeenCalled();
  });
});
