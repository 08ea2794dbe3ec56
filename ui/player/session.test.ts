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
  const service: PlaybackService = {
    episodes: async (id) => {
      calls.push(`episodes ${id}`);
      return episodes;
    },
    sources: async (_id, n, t) => {
      calls.push(`sources ${n} ${t}`);
      await holds.get(n);
      return [src(n, t)];
    },
    skips: async (_id, n) => {
      calls.push(`skips ${n}`);
      return moments;
    },
    save: (p) => {
      saves.push(p);
    },
    activity: async () => {},
  };
  return { service, calls, saves, holds, setMoments: (m: SkipMoment[]) => (moments = m) };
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
    expect(engine.log).toEqual(["stop", `start ${src(2, "AniDUB").src}`, "seek 42"]);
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
