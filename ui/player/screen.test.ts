import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { resetRequestHook, setRequestHook } from "../core/api";
import type { Episode, Title } from "../core/api-types";
import * as state from "../core/state";
import { setTitleTranslation } from "../core/preferences";
import { getStoredValue } from "../core/storage";
import { gate, startTestService, type TestService } from "../testing/testService";
import { watchAnswers } from "../testing/answers";
import { installFakeHost, removeFakeHost, until, type FakeHost } from "../testing/fakeHost";
import { resetKeepAwakeForTests } from "./keepAwake";
import { PLAYER_PLAYING_MARK, PlayerScreen } from "./PlayerScreen";

const title: Title = { id: 7, titles: { russian: "Тетрадь смерти" }, poster: "", uhd: true };
const ep = (number: number, teams: string[], anime_id = 7): Episode => ({
  ID: `${anime_id}-${number}`,
  number,
  anime_id,
  season: 1,
  translations: teams.map((t) => ({ translation: { title: t } })),
});
const episodes = [ep(1, ["Crunchyroll", "AniDUB"]), ep(2, ["Crunchyroll", "AniDUB"]), ep(3, ["AniDUB"])];
const source = (n: number, team: string, quality: number) => ({
  quality,
  src: `http://media.test/${n}/${encodeURIComponent(team)}/${quality}.mp4`,
  uploader: "kate",
  translation: team,
});

let service: TestService;
let host: FakeHost;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;
/** Own-upload answers may be held back per episode number. */
let holds: Map<number, Promise<void>>;

const one = (testid: string) => container.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
const video = () => one("player-video") as HTMLVideoElement;

function open(watch?: state.WatchSave): void {
  state.setCurrentAnime(title);
  state.setPageProps({ id: title.id, watch_save: watch });
  dispose = render(() => createComponent(PlayerScreen, {}), container);
}

beforeAll(async () => {
  service = await startTestService();
});
afterAll(() => service.close());

beforeEach(() => {
  service.seen.length = 0;
  service.routes.clear();
  holds = new Map();
  host = installFakeHost({ config: { apiBase: service.apiBase, secondarySource: "alt.test", siteUrl: "https://velmora.example" } });
  setRequestHook(async () => {});
  service.fallback = (req) => {
    let m = /^episodes\/anime\/7$/.exec(req.path);
    if (m) return { json: episodes };
    m = /^kodik\/additional\/7\/(\d+)$/.exec(req.path);
    if (m) {
      const n = Number(m[1]);
      const team = req.query.get("translation")!;
      return { json: [source(n, team, 720), source(n, team, 1080)], wait: holds.get(n) };
    }
    if (/^skips\/find\/7\/\d+$/.test(req.path)) {
      return { json: [{ id: 1, from: 5, to: 20, momentType: "Опенинг", translation: "AniDUB", moderated: true }] };
    }
    return undefined;
  };
  container = document.createElement("div");
  document.body.append(container);
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  dispose?.();
  dispose = undefined;
  container.remove();
  resetRequestHook();
  removeFakeHost();
  localStorage.clear();
  state.resetState();
  resetKeepAwakeForTests();
  vi.restoreAllMocks();
});

describe("opening the player", () => {
  it("plays the watch position's episode in the preferred translation, resumes and sends the activity", async () => {
    open({ animeId: 7, episode: 2, time: 42 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    expect(state.currentEpisode()?.number).toBe(2);
    expect(state.currentTranslation()?.title).toBe("AniDUB");
    expect(video().getAttribute("src")).toBe(source(2, "AniDUB", 1080).src);
    expect(state.currentQualities()?.map((q) => q.quality)).toEqual([1080, 720]);
    expect(one("player-quality-badge")?.textContent).toBe("HD");
    expect(one("player-time")?.textContent).toBe("00:42/59:59");
    await until(() => host.callsOf("update_rich_presence").length > 0, "the activity");
    expect(host.callsOf("update_rich_presence")[0].args).toMatchObject({
      details: "Смотрит Тетрадь смерти в 4К",
      stateText: "2 серия (AniDUB)",
    });
    expect(one("player-next")?.textContent).toContain("3 серия");
    await until(() => state.skips()?.length === 1, "the skip moments");
  });

  it("takes the title's remembered translation", async () => {
    setTitleTranslation(7, "Crunchyroll");
    open({ animeId: 7, episode: 1, time: 0 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    expect(state.currentTranslation()?.title).toBe("Crunchyroll");
  });

  it("plays nothing when the watch position names an episode the list lacks", async () => {
    const answers = watchAnswers(service.apiBase);
    open({ animeId: 7, episode: 9, time: 0 });
    await answers.handledAt("episodes/anime/7");
    expect(state.currentEpisode()).toBeUndefined();
    expect(service.seen.filter((r) => r.path.startsWith("kodik/additional"))).toHaveLength(0);
    expect(one("player-time")?.textContent).toBe("загрузка...");
  });

  it("keeps the last episode when the list is loaded and no watch position is given", async () => {
    state.setCurrentEpisodes(episodes);
    state.setCurrentEpisode(episodes[2]);
    state.setCurrentTranslation({ title: "AniDUB" });
    open(undefined);
    await until(() => !!video().getAttribute("src"), "a source to start");
    expect(service.seenAt("episodes/anime/7")).toHaveLength(0);
    expect(video().getAttribute("src")).toBe(source(3, "AniDUB", 1080).src);
  });
});

describe("changes while open", () => {
  it("drops a late answer for an episode that is no longer current", async () => {
    const slow = gate();
    holds.set(1, slow.promise);
    const answers = watchAnswers(service.apiBase);
    open({ animeId: 7, episode: 1, time: 0 });
    await until(() => service.seenAt("kodik/additional/7/1").length === 1, "the first resolution");
    state.setCurrentEpisode(episodes[1]);
    await until(() => !!video().getAttribute("src"), "the second source");
    slow.open();
    await answers.handledAt("kodik/additional/7/1");
    expect(video().getAttribute("src")).toBe(source(2, "AniDUB", 1080).src);
    expect(state.currentQualities()?.[0].src).toBe(source(2, "AniDUB", 1080).src);
  });

  it("a quality picked in the menu replaces the stream at the same position", async () => {
    open({ animeId: 7, episode: 1, time: 30 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    state.setCurrentQuality(state.currentQualities()![1]);
    expect(video().getAttribute("src")).toBe(source(1, "AniDUB", 720).src);
    expect(one("player-time")?.textContent).toBe("00:30/59:59");
  });

  it("no source: the not-found message and the external player offer", async () => {
    service.fallback = (req) =>
      req.path === "episodes/anime/7" ? { json: episodes } : req.path.startsWith("skips") ? { json: [] } : { json: [] };
    open({ animeId: 7, episode: 1, time: 0 });
    await until(() => state.playerMessage() === "Видеоматериал не найден. Попробуйте сменить серию или озвучку.", "the message");
    expect(state.currentQuality()).toBeUndefined();
    expect(one("panel-external")).not.toBeNull();
    expect(host.callsOf("update_rich_presence")).toHaveLength(1); // also after an empty resolution
  });
});

describe("keyboard and closing", () => {
  const key = (type: "keydown" | "keyup", k: string) => {
    const e = new KeyboardEvent(type, { key: k, cancelable: true });
    window.dispatchEvent(e);
    return e;
  };

  it("acts on key release only and suppresses the web view's action", async () => {
    localStorage.setItem("volume", "98");
    open({ animeId: 7, episode: 1, time: 0 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    expect(key("keydown", "ArrowUp").defaultPrevented).toBe(true);
    expect(getStoredValue("volume")).toBe("98");
    expect(key("keyup", "ArrowUp").defaultPrevented).toBe(true);
    expect(getStoredValue("volume")).toBe("100");
    // M mutes, and a second press brings back the volume from before.
    key("keyup", "m");
    expect(getStoredValue("volume")).toBe("0");
    key("keyup", "M");
    expect(getStoredValue("volume")).toBe("100");
    expect(key("keydown", "k").defaultPrevented).toBe(false);
  });

  it("F and the Cyrillic а toggle fullscreen through the host, un-maximizing first", async () => {
    open({ animeId: 7, episode: 1, time: 0 });
    key("keyup", "Escape");
    expect(host.callsOf("window_set_fullscreen")).toHaveLength(0);
    key("keyup", "f");
    await until(() => state.fullscreen(), "fullscreen");
    expect(host.calls.map((c) => c.command).filter((c) => c.startsWith("window_"))).toEqual([
      "window_unmaximize",
      "window_set_fullscreen",
    ]);
    key("keyup", "а");
    await until(() => !state.fullscreen(), "windowed");
    expect(host.callsOf("window_set_fullscreen").map((c) => c.args?.fullscreen)).toEqual([true, false]);
  });

  it("closing releases the engine, the keyboard and the screen lock", async () => {
    open({ animeId: 7, episode: 1, time: 0 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    video().dispatchEvent(new Event("playing"));
    expect(host.callsOf("screen_keep_awake").at(-1)?.args).toEqual({ on: true });
    dispose!();
    dispose = undefined;
    expect(host.callsOf("screen_keep_awake").at(-1)?.args).toEqual({ on: false });
    localStorage.setItem("volume", "50");
    key("keyup", "ArrowUp");
    expect(getStoredValue("volume")).toBe("50");
  });
});

describe("an episode picked after an opening that chose nothing", () => {
  it("gets its translation the way the opening chooses one", async () => {
    const answers = watchAnswers(service.apiBase);
    open({ animeId: 7, episode: 9, time: 0 });
    await answers.handledAt("episodes/anime/7");
    state.setCurrentEpisode(episodes[0]);
    await until(() => !!video().getAttribute("src"), "a source to start");
    expect(state.currentTranslation()?.title).toBe("AniDUB");
  });
});

describe("message line", () => {
  it("each new text starts a 10 s timer that clears whatever the line holds by then", () => {
    dispose = render(() => createComponent(PlayerScreen, {}), container);
    vi.useFakeTimers();
    try {
      state.setPlayerMessage("Произошла ошибка сети.");
      vi.advanceTimersByTime(5000);
      state.setPlayerMessage("Произошла ошибка загрузки.");
      vi.advanceTimersByTime(4999);
      expect(state.playerMessage()).toBe("Произошла ошибка загрузки.");
      expect(one("player-message")?.classList.contains("visible")).toBe(true);
      vi.advanceTimersByTime(1);
      expect(state.playerMessage()).toBe("");
      expect(one("player-message")?.classList.contains("visible")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("end of an episode", () => {
  const ended = async (episodeNumber: number) => {
    open({ animeId: 7, episode: episodeNumber, time: 0 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    video().dispatchEvent(new Event("ended"));
  };
  afterEach(() => {
    vi.useRealTimers();
  });

  it("a 5 s countdown starts the next episode in the same translation", async () => {
    await ended(2);
    expect(one("player-next-countdown")?.textContent).toContain("3 серия");
    vi.advanceTimersByTime(4999);
    expect(state.currentEpisode()?.number).toBe(2);
    vi.advanceTimersByTime(1);
    vi.useRealTimers();
    expect(state.currentEpisode()?.number).toBe(3);
    expect(state.currentTranslation()?.title).toBe("AniDUB");
    await until(() => video().getAttribute("src") === source(3, "AniDUB", 1080).src, "episode 3");
  });

  it.each([
    ["Escape", () => window.dispatchEvent(new KeyboardEvent("keyup", { key: "Escape" }))],
    ["its button", () => one("player-next-cancel")!.click()],
  ])("%s cancels the countdown", async (_name, cancel) => {
    await ended(2);
    cancel();
    expect(one("player-next-countdown")).toBeNull();
    vi.advanceTimersByTime(10_000);
    expect(state.currentEpisode()?.number).toBe(2);
  });

  it("nothing happens at the end of the last episode", async () => {
    await ended(3);
    expect(one("player-next-countdown")).toBeNull();
    expect(one("player-next")?.textContent).toBe("Эта серия - последняя");
  });
});

describe("manual skip button", () => {
  it.each([
    [null, 100, 80, "03:00"],
    ["5", 100, 80, "03:00"], // out of range
    ["90", 100, 90, "03:10"],
    ["90", 3550, 90, "59:59"], // stops at the duration
  ])("skipTime %j from %d s shows +%d and lands at %s", async (stored, from, seconds, landed) => {
    if (stored !== null) localStorage.setItem("skipTime", stored);
    open({ animeId: 7, episode: 1, time: from });
    await until(() => !!video().getAttribute("src"), "a source to start");
    expect(one("player-manual-skip")?.querySelector("span:not(.icon)")?.textContent).toBe(`+${seconds} (сек)`);
    one("player-manual-skip")!.click();
    expect(one("player-time")?.textContent).toBe(`${landed}/59:59`);
  });
});

describe("controls fade", () => {
  afterEach(() => {
    vi.useRealTimers();
    performance.clearMarks(PLAYER_PLAYING_MARK);
  });

  it("once gone, the time and the timeline hold still; the first activity brings them up to date (and the media's first move is marked)", async () => {
    open({ animeId: 7, episode: 1, time: 30 });
    await until(() => !!video().getAttribute("src"), "a source to start");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    let now = 30;
    Object.defineProperty(video(), "paused", { configurable: true, get: () => false });
    Object.defineProperty(video(), "currentTime", { configurable: true, get: () => now, set: () => {} });
    Object.defineProperty(video(), "duration", { configurable: true, get: () => 600 });
    Object.defineProperty(video(), "readyState", { configurable: true, get: () => 4 });
    video().dispatchEvent(new Event("loadedmetadata")); // the resume seek goes to the media
    video().dispatchEvent(new Event("timeupdate"));
    const played = () => (container.querySelector(".player-timeline-played") as HTMLElement).style.width;
    expect(one("player-time")?.textContent).toBe("00:30/10:00");
    expect(played()).toBe("5%");
    expect(performance.getEntriesByName(PLAYER_PLAYING_MARK)).toHaveLength(1);

    vi.advanceTimersByTime(2500);
    expect(one("player-screen")?.classList.contains("controls-gone")).toBe(true);
    now = 90;
    video().dispatchEvent(new Event("timeupdate"));
    expect(one("player-time")?.textContent).toBe("00:30/10:00");
    expect(played()).toBe("5%");

    one("player-screen")!.dispatchEvent(new Event("pointermove", { bubbles: true }));
    expect(one("player-screen")?.classList.contains("controls-shown")).toBe(true);
    expect(one("player-time")?.textContent).toBe("01:30/10:00");
    expect(played()).toBe("15%");
  });
});
