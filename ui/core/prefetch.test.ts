import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Episode, Translation } from "./api-types";
import {
  createPrefetch,
  PREFETCH_MAX_AGE_MS,
  prefetchPlayback,
  setPlaybackPrefetchHooks,
  setStreamPreparer,
  takeEpisodes,
  takeSources,
} from "./prefetch";
import { resetState, setCurrentEpisodes, type WatchSave } from "./state";

describe("createPrefetch", () => {
  type Step = ["start", string] | ["take", string, string | undefined] | ["wait", number];
  it.each<[string, Step[], number]>([
    ["a started answer is taken once", [["start", "7"], ["take", "7", "7#1"], ["take", "7", undefined]], 1],
    ["another key gets nothing and drops the held answer", [["start", "7"], ["take", "8", undefined], ["take", "7", undefined]], 1],
    ["a second start for the same key keeps the request under way", [["start", "7"], ["start", "7"], ["take", "7", "7#1"]], 1],
    ["a start for another key replaces the held one", [["start", "7"], ["start", "8"], ["take", "8", "8#2"]], 2],
    ["an answer held too long is not taken", [["start", "7"], ["wait", PREFETCH_MAX_AGE_MS], ["take", "7", undefined]], 1],
    ["after too long a start asks again", [["start", "7"], ["wait", PREFETCH_MAX_AGE_MS], ["start", "7"], ["take", "7", "7#2"]], 2],
  ])("%s", async (_name, steps, requests) => {
    let clock = 0;
    let count = 0;
    const load = vi.fn(async (key: string) => `${key}#${++count}`);
    const p = createPrefetch(load, () => clock);
    for (const step of steps) {
      if (step[0] === "start") p.start(step[1]);
      else if (step[0] === "wait") clock += step[1];
      else expect(await p.take(step[1])).toBe(step[2]);
    }
    expect(load).toHaveBeenCalledTimes(requests);
  });

  it("a failed request reaches the taker, and one never taken is dropped quietly", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    const p = createPrefetch<string>(async () => {
      throw new Error("offline");
    });
    p.start("1");
    await expect(p.take("1")).rejects.toThrow("offline");
    p.start("2");
    p.start("3");
    await new Promise((r) => setTimeout(r, 10));
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe("asking ahead at the press", () => {
  const episodes = vi.hoisted(() => ({ answer: new Map<number, () => Promise<unknown>>(), asked: [] as number[] }));
  vi.mock("./endpoints", () => ({
    getEpisodes: (id: number) => {
      episodes.asked.push(id);
      return (episodes.answer.get(id) ?? (() => Promise.reject(new Error("offline"))))();
    },
  }));

  const ep = (titleId: number, number: number) =>
    ({ ID: number, number, anime_id: titleId, translations: [{ translation: { title: "AniDUB" } }] }) as unknown as Episode;
  const settle = () => new Promise((r) => setTimeout(r, 0));

  /** The player's hooks: the first episode (or the watched one) in its first translation; sources named after the choice. */
  function setUp() {
    const asked: string[] = [];
    const prepared: Array<[string, number]> = [];
    setPlaybackPrefetchHooks({
      choose: (_id, list, _justLoaded, watch) => {
        const e = watch ? list.find((x) => Number(x.number) === Number(watch.episode)) : list[0];
        return e ? { episode: e, translation: { title: "AniDUB" } as Translation } : undefined;
      },
      sources: async (id, n, t) => {
        asked.push(`${id}/${n}/${t}`);
        return [{ quality: 720, src: `https://cdn.test/${id}/${n}.m3u8` }];
      },
      video: () => video,
    });
    const video = {} as HTMLVideoElement;
    setStreamPreparer((sources, at, v) => {
      expect(v).toBe(video);
      prepared.push([String(sources[0]?.src), at]);
    });
    return { asked, prepared };
  }

  // What an earlier case asked ahead is too old to be taken.
  let clock = Date.now();
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    clock += 2 * PREFETCH_MAX_AGE_MS;
    vi.setSystemTime(clock);
    resetState();
    episodes.answer.clear();
    episodes.asked.length = 0;
  });
  afterEach(() => {
    vi.useRealTimers();
    setPlaybackPrefetchHooks(undefined);
    setStreamPreparer(undefined);
  });

  it("the list, the chosen episode's sources and its stream are asked for; the player takes the sources once", async () => {
    const { asked, prepared } = setUp();
    episodes.answer.set(7, async () => [ep(7, 1), ep(7, 2)]);
    prefetchPlayback(7, { animeId: 7, episode: 2, time: 0 });
    await settle();
    expect(asked).toEqual(["7/2/AniDUB"]);
    expect(prepared).toEqual([["https://cdn.test/7/2.m3u8", 0]]);
    expect(await takeEpisodes(7)).toHaveLength(2);
    expect(await takeSources(7, 2, "AniDUB")).toEqual([{ quality: 720, src: "https://cdn.test/7/2.m3u8" }]);
    expect(takeSources(7, 2, "AniDUB")).toBeUndefined();
    expect(episodes.asked).toEqual([7]);
  });

  it.each<[string, WatchSave | undefined, number]>([
    ["no watch position: the first episode from 0", undefined, 0],
    ["a resume: its position is handed on", { animeId: 7, episode: 1, time: 95 }, 95],
  ])("%s", async (_name, watch, startAt) => {
    const { prepared } = setUp();
    episodes.answer.set(7, async () => [ep(7, 1)]);
    prefetchPlayback(7, watch);
    await settle();
    expect(prepared).toEqual([["https://cdn.test/7/1.m3u8", startAt]]);
  });

  it("a list already held for the title is used at once, without asking for it", async () => {
    const { asked } = setUp();
    setCurrentEpisodes([ep(7, 1)]);
    prefetchPlayback(7, { animeId: 7, episode: 1, time: 0 });
    await settle();
    expect(episodes.asked).toEqual([]);
    expect(asked).toEqual(["7/1/AniDUB"]);
  });

  it("another choice gets nothing, and what the press still has under way stops", async () => {
    const { asked, prepared } = setUp();
    let answerList!: (v: Episode[]) => void;
    episodes.answer.set(7, () => new Promise((r) => (answerList = r)));
    prefetchPlayback(7, undefined);
    expect(takeSources(7, 3, "AniDUB")).toBeUndefined();
    answerList([ep(7, 1)]);
    await settle();
    expect(asked).toEqual([]);
    expect(prepared).toEqual([]);
  });

  it("a later press wins: the earlier one's late list starts nothing", async () => {
    const { asked, prepared } = setUp();
    let answerFirst!: (v: Episode[]) => void;
    episodes.answer.set(7, () => new Promise((r) => (answerFirst = r)));
    episodes.answer.set(8, async () => [ep(8, 1)]);
    prefetchPlayback(7, undefined);
    prefetchPlayback(8, undefined);
    await settle();
    answerFirst([ep(7, 1)]);
    await settle();
    expect(asked).toEqual(["8/1/AniDUB"]);
    expect(prepared).toEqual([["https://cdn.test/8/1.m3u8", 0]]);
    expect(takeSources(7, 1, "AniDUB")).toBeUndefined();
  });

  it("a failed list asks for nothing more, and the player gets the failure", async () => {
    const { asked } = setUp();
    prefetchPlayback(9, undefined);
    await settle();
    expect(asked).toEqual([]);
    await expect(takeEpisodes(9)).rejects.toThrow("offline");
  });
});
