import { createRoot, createSignal } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Episode, SkipMoment, Source, Title } from "../core/api-types";
import * as state from "../core/state";
import { flush, installFakeHost, removeFakeHost, until } from "../testing/fakeHost";
import type { Progress } from "./progress";
import { createPlaybackSession, type PlaybackEngine, type PlaybackService, type PlaybackSession } from "./session";

const title: Title = { id: 7, titles: { russian: "Тетрадь смерти" }, poster: "" };
const ep = (number: number, teams = ["AniDUB", "Crunchyroll"]): Episode => ({
  ID: `7-${number}`,
  number,
  anime_id: 7,
  season: 1,
  translations: teams.map((t) => ({ translation: { title: t } })),
});
const episodes = [ep(1), ep(2), ep(3, ["AniDUB"])];
const src = (n: number, team: string): Source => ({ quality: 1080, src: `http://media.test/${n}/${team}.mp4` });

/** An engine that only records: the position is whatever the test sets. */
function fakeEngine() {
  const [position, setPosition] = createSignal(0);
  const [duration, setDuration] = createSignal(1400);
  const [paused, setPaused] = createSignal(true);
  const [ended, setEnded] = createSignal(false);
  const log: string[] = [];
  const engine: PlaybackEngine = {
    position,
    duration,
    paused,
    buffering: () => false,
    ended,
    startSource: (url) => {
      log.push(`start ${url}`);
      setPaused(false);
    },
    stop: () => {
      log.push("stop");
      setPosition(0);
    },
    changeSource: (url) => log.push(`change ${url}`),
    seekTo: (t) => {
      log.push(`seek ${t}`);
      setPosition(Number(t));
    },
    setSpeed: (s) => log.push(`speed ${s}`),
  };
  return { engine, log, setPosition, setDuration, setPaused, setEnded };
}

/** A service that records every call and answers at once. */
function fakeService() {
  const calls: string[] = [];
  /** Answers for these episode numbers wait for their promise. */
  const holds = new Map<number, Promise<void>>();
  const saves: Progress[] = [];
  let moments: SkipMoment[] = [];
  let failList = false;
  const service: PlaybackService = {
    episodes: async (id) => {
      calls.push(`episodes ${id}`);
      if (failList) throw new Error("the service is down");
      return episodes;
    },
    sources: async (_id, n, t) => {
      calls.push(`sources ${n} ${t}`);
      await holds.get(n);
      return [src(n, t)];
    },
    skips: async (_, n) => {
      calls.push(`skips ${n}`);
      return moments;
    },
    save: async (p) => {
      saves.push(p);
    },
    activity: async () => {},
  };
  return {
    service,
    calls,
    saves,
    holds,
    setMoments: (m: SkipMoment[]) => (moments = m),
    failList: (on: boolean) => (failList = on),
  };
}

let dispose: (() => void) | undefined;
let engine: ReturnType<typeof fakeEngine>;
let svc: ReturnType<typeof fakeService>;

function openSession(watch?: state.WatchSave): PlaybackSession {
  state.setCurrentAnime(title);
  state.setPageProps({ id: 7, watch_save: watch });
  return createRoot((d) => {
    dispose = d;
    const s = createPlaybackSession(engine.engine, svc.service);
    void s.open();
    return s;
  });
}

beforeEach(() => {
  installFakeHost();
  engine = fakeEngine();
  svc = fakeService();
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  dispose?.();
  dispose = undefined;
  removeFakeHost();
  localStorage.clear();
  state.resetState();
});

describe("playback session", () => {
  it("opens on the watch position's episode, resolves it and resumes there", async () => {
    openSession({ animeId: 7, episode: 2, time: 42 });
    await until(() => engine.log.includes("seek 42"), "the resume");
    expect([...svc.calls].sort()).toEqual(["episodes 7", "skips 2", "sources 2 AniDUB"]);
    expect(engine.log).toEqual(["speed 1", "stop", `start ${src(2, "AniDUB").src}`, "seek 42"]);
    expect(state.currentQuality()?.src).toBe(src(2, "AniDUB").src);
  });

  it("drops a resolution that arrives for a choice no longer current", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    svc.holds.set(1, held);
    const s = openSession({ animeId: 7, episode: 1, time: 0 });
    await until(() => svc.calls.includes("sources 1 AniDUB"), "the first resolution");
    s.choose(episodes[1]);
    await until(() => engine.log.includes(`start ${src(2, "AniDUB").src}`), "episode 2");
    release();
    await flush();
    expect(engine.log.filter((l) => l.startsWith("start"))).toEqual([`start ${src(2, "AniDUB").src}`]);
  });
});

/** A save as the table shows it: episode, translation, time. */
const saved = (p: Progress) => `${p.episode?.number} ${p.translation?.title} ${Math.round(p.position)}`;
/** A copy of an episode's translation record, as another episode's list holds it. */
const translation = (t: string) => ({ title: t });

describe("choice transitions", () => {
  const cases: Array<{
    name: string;
    act: (s: PlaybackSession) => void | Promise<void>;
    saves: string[];
    resolves: string[];
    startsAt: number | undefined;
  }> = [
    {
      name: "the same choice again (a copy of the translation)",
      act: () => state.setCurrentTranslation(translation("AniDUB")),
      saves: [],
      resolves: [],
      startsAt: undefined,
    },
    {
      name: "another translation of the same episode goes on at the position",
      act: (s) => s.choose(episodes[0], translation("Crunchyroll")),
      saves: ["1 AniDUB 300"],
      resolves: ["sources 1 Crunchyroll"],
      startsAt: 300,
    },
    {
      name: "another episode starts at 0",
      act: (s) => s.choose(episodes[2]),
      saves: ["1 AniDUB 300"],
      resolves: ["sources 3 AniDUB"],
      startsAt: 0,
    },
    {
      name: "the next-episode entry point saves first",
      act: (s) => s.playNext(),
      saves: ["1 AniDUB 300"],
      resolves: ["sources 2 AniDUB"],
      startsAt: 0,
    },
    {
      name: "the next episode after the end's countdown",
      act: async () => {
        engine.setPosition(1400);
        engine.setEnded(true);
        await vi.advanceTimersByTimeAsync(5000);
      },
      saves: ["1 AniDUB 1400"],
      resolves: ["sources 2 AniDUB"],
      startsAt: 0,
    },
    {
      name: "after the next episode, the marked translation picked again from its list",
      act: async (s) => {
        s.playNext();
        await vi.advanceTimersByTimeAsync(0);
        engine.setPosition(50);
        state.setCurrentTranslation(translation("AniDUB"));
      },
      saves: ["1 AniDUB 300"],
      resolves: ["sources 2 AniDUB"],
      startsAt: 0,
    },
  ];

  it.each(cases)("$name", async ({ act, saves, resolves, startsAt }) => {
    vi.useFakeTimers();
    try {
      const s = openSession({ animeId: 7, episode: 1, time: 0 });
      await vi.advanceTimersByTimeAsync(0);
      engine.setPosition(300);
      svc.calls.length = 0;
      engine.log.length = 0;
      await act(s);
      await vi.advanceTimersByTimeAsync(0);
      expect(svc.saves.map(saved)).toEqual(saves);
      expect(svc.calls.filter((c) => c.startsWith("sources"))).toEqual(resolves);
      const seeks = engine.log.filter((l) => l.startsWith("seek"));
      if (startsAt === undefined) expect(engine.log.filter((l) => l.startsWith("start"))).toEqual([]);
      else expect(seeks).toEqual(startsAt > 0 ? [`seek ${startsAt}`] : []);
      if (resolves.length > 0) {
        // Each new choice clears what the old one had and restarts the save timer:
        // the first save of the new one comes a full interval later.
        expect(state.currentQualities()?.length).toBe(1);
        svc.saves.length = 0;
        engine.setPosition(20);
        await vi.advanceTimersByTimeAsync(14_000);
        expect(svc.saves).toHaveLength(0);
        await vi.advanceTimersByTimeAsync(200);
        expect(svc.saves.map(saved)).toEqual([`${resolves[resolves.length - 1].split(" ").slice(1).join(" ")} 20`]);
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it("closing makes one final save, and none when nothing moved since the last", async () => {
    vi.useFakeTimers();
    try {
      const s = openSession({ animeId: 7, episode: 1, time: 0 });
      await vi.advanceTimersByTimeAsync(0);
      engine.setPosition(30);
      await vi.advanceTimersByTimeAsync(14_100);
      expect(svc.saves.map(saved)).toEqual(["1 AniDUB 30"]);
      await s.finalSave();
      expect(svc.saves).toHaveLength(1);
      engine.setPosition(37);
      s.dispose();
      s.dispose();
      expect(svc.saves.map(saved)).toEqual(["1 AniDUB 30", "1 AniDUB 37"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("resume near the end", () => {
  it.each([
    ["within the last 20 s: the next episode from its start", { time: 1390, duration: 1400 }, 2, []],
    ["inside the ending moment: the next episode", { time: 1300, duration: 1400 }, 2, []],
    ["before the end: the saved episode at its time", { time: 600, duration: 1400 }, 1, ["seek 600"]],
    ["the last episode watched through: it again from 0", { time: 1390, duration: 1400, episode: 3 }, 3, []],
  ] as const)("%s", async (_, watch, episode, seeks) => {
    svc.setMoments([
      { id: 1, from: 60, to: 150, translation: "AniDUB", moderated: true },
      { id: 2, from: 1280, to: 1370, translation: "AniDUB", moderated: true },
    ]);
    openSession({ animeId: 7, episode: 1, ...watch });
    await until(() => engine.log.some((l) => l.startsWith("start")), "a start");
    await flush();
    expect(state.currentEpisode()?.number).toBe(episode);
    expect(engine.log.filter((l) => l.startsWith("seek"))).toEqual(seeks);
  });
});

describe("the skip prompt in a session", () => {
  const opening: SkipMoment = { id: 1, from: 10, to: 40, translation: "AniDUB", moderated: true };
  beforeEach(() => {
    localStorage.setItem("skip_module_last_actions", "skip,skip");
    svc.setMoments([opening]);
  });

  async function countdownAt(position: number) {
    vi.useFakeTimers();
    const s = openSession({ animeId: 7, episode: 1, time: 0 });
    await vi.advanceTimersByTimeAsync(0);
    engine.setPosition(position);
    expect(s.prompt.pending()).toBe("skip");
    engine.log.length = 0;
    return s;
  }

  it.each([
    ["played past the moment", 41],
    ["sought past the moment", 70],
    ["sought back before it", 2],
  ])("%s: the countdown ends and nothing seeks", async (_, to) => {
    try {
      const s = await countdownAt(12);
      engine.setPosition(to);
      expect(s.prompt.pending()).toBeUndefined();
      await vi.advanceTimersByTimeAsync(6000);
      expect(engine.log.filter((l) => l.startsWith("seek"))).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a new choice during the countdown ends it and hides the prompt", async () => {
    try {
      const s = await countdownAt(12);
      s.playNext();
      await vi.advanceTimersByTimeAsync(0);
      expect(s.prompt.shown()).toBeUndefined();
      expect(s.prompt.pending()).toBeUndefined();
      engine.setPosition(3);
      await vi.advanceTimersByTimeAsync(6000);
      expect(engine.log.filter((l) => l.startsWith("seek"))).toEqual([]);
      expect(state.currentEpisode()?.number).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("left alone, the countdown skips forward to the moment's end", async () => {
    try {
      await countdownAt(12);
      await vi.advanceTimersByTimeAsync(5000);
      expect(engine.log.filter((l) => l.startsWith("seek"))).toEqual(["seek 40"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the rest of the session", () => {
  it("a failed episode list can be tried again", async () => {
    svc.failList(true);
    const s = openSession({ animeId: 7, episode: 1, time: 0 });
    await until(() => s.listFailed(), "the failure");
    svc.failList(false);
    await s.open();
    expect(s.listFailed()).toBe(false);
    await until(() => engine.log.some((l) => l.startsWith("start")), "a start");
  });

  it("a kept episode list without the episode asked for is asked for again, and the episode plays", async () => {
    // The list of the episodes on disk, kept from a start without the service.
    state.setCurrentAnime(title);
    state.setCurrentEpisodes([ep(1)]);
    openSession({ animeId: 7, episode: 2, time: 0 });
    await until(() => engine.log.some((l) => l.startsWith("start")), "a start");
    expect(svc.calls).toContain("episodes 7");
    expect(engine.log.find((l) => l.startsWith("start"))).toBe(`start ${src(2, "AniDUB").src}`);
    expect(state.currentEpisodes()).toEqual(episodes);
  });

  it("the speed is kept across openings", async () => {
    const s = openSession();
    s.setSpeed(1.5);
    expect(engine.log).toContain("speed 1.5");
    dispose?.();
    engine = fakeEngine();
    openSession();
    expect(engine.log[0]).toBe("speed 1.5");
  });

  it("offers the next episode from the start of the ending moment", async () => {
    svc.setMoments([{ id: 2, from: 1280, to: 1370, translation: "AniDUB", moderated: true }]);
    const s = openSession({ animeId: 7, episode: 1, time: 0 });
    await until(() => state.skips()?.length === 1, "the moments");
    engine.setPosition(1279);
    expect(s.nextOffer()).toBeUndefined();
    engine.setPosition(1280);
    expect(s.nextOffer()?.number).toBe(2);
  });
});
