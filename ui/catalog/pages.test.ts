import { createComponent, type Component } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Title } from "../core/api-types";
import { installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import * as state from "../core/state";
import { HomePage, LibraryPage, SearchPage, TitlePage } from "./index";
import { TitleCard } from "./TitleCard";
import { loadRecentSearches } from "./recentSearches";
import { recentSearches } from "../core/preferences";
import { updateDiscordActivity } from "../core/discord";
import { gate, startTestService, type TestService } from "../testing/testService";
import { watchAnswers } from "../testing/answers";

const anime = (id: number, extra: Partial<Title> = {}): Title => ({
  id,
  titles: { russian: `Тайтл ${id}` },
  poster: `https://img.test/p${id}.jpg`,
  horizontal_poster: "",
  description: `Описание [b]${id}[/b]`,
  ...extra,
});
const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => anime(from + i));

let service: TestService;
let host: FakeHost;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;

const all = (testid: string) => [...container.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
const one = (testid: string) => container.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
const cardIds = (root: Element = container) =>
  [...root.querySelectorAll('[data-testid="title-card"]')].map((c) => Number(c.getAttribute("data-anime-id")));

function mount(page: Component): void {
  dispose = render(() => createComponent(page, {}), container);
}

function setWidth(width: number): void {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
  window.dispatchEvent(new Event("resize"));
}

interface Answer {
  status?: number;
  body?: unknown;
  wait?: Promise<void>;
}

/** Answers GET requests by path and query below the API base. */
function serve(route: (path: string, query: URLSearchParams) => Answer | undefined): void {
  service.fallback = (req) => {
    const answer = route(req.path, req.query);
    return answer && { status: answer.status, json: answer.body ?? null, wait: answer.wait };
  };
}

beforeAll(async () => {
  service = await startTestService();
});
afterAll(() => service.close());

beforeEach(() => {
  state.resetState();
  localStorage.clear();
  service.seen.length = 0;
  host = installFakeHost({ config: { apiBase: service.apiBase } });
  host.handlers.set("update_rich_presence", () => null);
  host.handlers.set("open_in_browser", () => null);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  setWidth(1024);
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  dispose?.();
  dispose = undefined;
  container.remove();
  removeFakeHost();
});

describe("home page", () => {
  const blockFor = (query: URLSearchParams) =>
    query.get("in_rotate") ? 0 : query.get("uhd") ? 1 : query.get("status") ? 2 : 3;

  it("shows the disk copies at once, then the service's lists, and keeps everything it received", async () => {
    host.files.set("home_0.json", JSON.stringify(range(900, 3)));
    host.files.set("home_2.json", "{not json");
    host.files.set("animes.json", JSON.stringify([anime(1, { titles: { russian: "из кэша" } })]));
    const release = gate();
    serve((path, query) => {
      if (path !== "anime/filter") return undefined;
      const n = blockFor(query);
      if (n === 3) return { status: 500 };
      return { body: range(n * 100 + 1, 15), wait: release.promise };
    });
    mount(HomePage);

    const blocks = () => all("home-block");
    expect(blocks().map((b) => b.querySelector("h2")!.textContent)).toEqual([
      "Сейчас смотрят",
      "Доступно в 4К",
      "Онгоинги",
      "Лучшее",
    ]);
    await vi.waitFor(() => expect(cardIds(blocks()[0])).toEqual([900, 901, 902]));
    // start-up measurements see when every disk copy has been drawn
    await vi.waitFor(() => expect(performance.getEntriesByName("velmora:home-cached-drawn")).toHaveLength(1));
    await vi.waitFor(() => expect(blocks().every((b) => b.querySelector('[data-testid="loading-mark"]'))).toBe(true));
    await vi.waitFor(() =>
      expect(new Set(service.targets())).toEqual(
        new Set([
          "anime/filter?size=15&page=0&in_rotate=true",
          "anime/filter?size=15&page=0&uhd=true",
          "anime/filter?size=15&page=0&score_start=7&status=ongoing&kind=tv",
          "anime/filter?size=15&page=0&score_start=9",
        ]),
      ),
    );

    release.open();
    // 1024 px: 3 columns, so 6 cards a block
    await vi.waitFor(() => expect(cardIds(blocks()[0])).toEqual([1, 2, 3, 4, 5, 6]));
    await vi.waitFor(() => expect(blocks()[2].querySelector('[data-testid="loading-mark"]')).toBeNull());
    expect(cardIds(blocks()[1])).toEqual([101, 102, 103, 104, 105, 106]);
    // the failed block keeps its mark (and had nothing cached)
    expect(blocks()[3].querySelector('[data-testid="loading-mark"]')).not.toBeNull();
    expect(cardIds(blocks()[3])).toEqual([]);

    await vi.waitFor(() => {
      expect(JSON.parse(host.files.get("home_1.json")!)).toHaveLength(15);
      const cache = JSON.parse(host.files.get("animes.json")!) as Title[];
      expect(cache).toHaveLength(3 * 15); // 1..15 overlaps the cached title 1
      expect(cache.find((t) => t.id === 1)!.titles.russian).toBe("из кэша");
    });
    expect(host.files.get("home_3.json")).toBeUndefined();

    expect(host.callsOf("update_rich_presence")[0].args).toEqual({
      details: "Смотрит аниме в 4К",
      stateText: "на service.test",
      largeImage: "your_image_key",
    });
  });

  it("follows the window width while shown: at most 2 × columns cards a block", async () => {
    serve((path) => (path === "anime/filter" ? { body: range(1, 15) } : undefined));
    setWidth(500);
    const added = vi.spyOn(window, "addEventListener");
    const removed = vi.spyOn(window, "removeEventListener");
    const resizeListeners = (spy: typeof added) => spy.mock.calls.filter(([type]) => type === "resize").map((c) => c[1]);
    mount(HomePage);
    const first = () => all("home-block")[0];
    await vi.waitFor(() => expect(cardIds(first())).toEqual([1, 2]));
    setWidth(1901);
    expect(cardIds(first())).toHaveLength(10);
    setWidth(2400);
    expect(cardIds(first())).toHaveLength(10);
    expect(first().querySelector('[data-testid="title-grid"]')!.getAttribute("data-columns")).toBe("6");
    const listening = resizeListeners(added);
    expect(listening.length).toBeGreaterThan(0);
    expect(resizeListeners(removed)).toEqual([]);
    dispose!();
    dispose = undefined;
    // The listeners are gone with the page.
    expect(resizeListeners(removed)).toEqual(listening);
  });

  it("accepts an empty list and shows a block loaded earlier in this run at once", async () => {
    state.addHomeBlock({ title: "Лучшее", animes: range(50, 2) });
    const release = gate();
    serve((path) => (path === "anime/filter" ? { body: [], wait: release.promise } : undefined));
    mount(HomePage);
    expect(cardIds(all("home-block")[3])).toEqual([50, 51]);
    release.open();
    await vi.waitFor(() => expect(host.files.get("home_3.json")).toBe("[]"));
    expect(cardIds(all("home-block")[3])).toEqual([]);
  });
  it("skips entries of a block that are not title records", async () => {
    host.files.set("home_0.json", JSON.stringify([null, 7, "x", anime(1), anime(2)]));
    serve((path) => (path === "anime/filter" ? { status: 500 } : undefined));
    mount(HomePage);
    await vi.waitFor(() => expect(cardIds(all("home-block")[0])).toEqual([1, 2]));
  });
});

describe("title card", () => {
  const tags = () => all("title-card-tag").map((t) => t.textContent);

  it.each([
    [{ uhd: true, score: 8.7, rating: "pg_13" }, ["4K", "8.7", "13+"]],
    [{ uhd: false, score: 0, rating: "none" }, []],
    [{ score: 9, rating: "rx" }, ["9", "18+"]],
    [{ rating: "" }, []],
  ])("shows the tags of %j", (fields, expected) => {
    mount(() => createComponent(TitleCard, { anime: anime(1, fields) }));
    expect(tags()).toEqual(expected);
  });

  it("prefers the wide picture and reads 'Нет описания' without a description", () => {
    mount(() => [
      createComponent(TitleCard, { anime: anime(1, { horizontal_poster: "https://img.test/wide.jpg" }) }),
      createComponent(TitleCard, { anime: anime(2, { description: "" }) }),
    ]);
    const images = container.querySelectorAll("img");
    expect(images[0].getAttribute("src")).toBe("https://img.test/wide.jpg");
    expect(images[1].getAttribute("src")).toBe("https://img.test/p2.jpg");
    const descriptions = container.querySelectorAll(".title-card-description");
    expect(descriptions[0].textContent).toBe("Описание 1");
    expect(descriptions[1].textContent).toBe("Нет описания");
  });

  it("opens the title from both areas; only the picture records a recent search", () => {
    state.setCurrentAnime(anime(9));
    mount(() => createComponent(TitleCard, { anime: anime(7) }));
    one("title-card-info")!.click();
    expect(state.currentAnime()).toBeUndefined();
    expect(state.pageProps()).toEqual({ id: 7 });
    expect(state.currentPageLoading()).toBe("anime");
    expect(state.currentPage()).toBe("loading");
    expect(loadRecentSearches()).toEqual([]);
    one("title-card-image")!.click();
    expect(loadRecentSearches()).toEqual([{ anime_id: 7, title: "Тайтл 7", pic: "https://img.test/p7.jpg" }]);
  });
});

describe("title page", () => {
  const save = { episode: { anime_id: 5, number: 3 }, time: 754 };
  const episodes = [
    { ID: 1, number: 1, anime_id: 5, translations: [{ translation: { title: "A" } }, { translation: { title: "B" } }] },
    { ID: 2, number: 2, anime_id: 5, translations: [] },
  ];

  function serveTitle(options: { title?: Title; wait?: Promise<void>; save?: unknown; episodes?: unknown[] } = {}) {
    serve((path) => {
      if (path === "anime/ids") return { body: options.title ? [options.title] : [], wait: options.wait };
      if (path.startsWith("episodes/anime/")) return { body: options.episodes ?? episodes };
      if (path.startsWith("episodes/saves/anime/")) return options.save ? { body: [options.save] } : { status: 500 };
      return undefined;
    });
  }

  it("shows the cached copy at once, then the service's, loading the episodes each time", async () => {
    host.files.set("animes.json", JSON.stringify([anime(5, { titles: { russian: "Старое имя" } })]));
    const release = gate();
    serveTitle({ title: anime(5, { titles: { russian: "Новое имя" }, genres: [{ name: "Экшен" }, { name: "Драма" }, { name: "Меха" }], season: "fall_2023" }), wait: release.promise, save });
    state.setPageProps({ id: 5 });
    mount(TitlePage);
    expect(one("title-page-loading")).not.toBeNull();
    await vi.waitFor(() => expect(one("title-name")!.textContent).toBe("Старое имя"));
    await vi.waitFor(() => expect(all("title-episode")).toHaveLength(2));
    release.open();
    await vi.waitFor(() => expect(one("title-name")!.textContent).toBe("Новое имя"));
    expect(one("title-genres")!.textContent).toBe("Экшен/Драма");
    expect(one("title-season")!.textContent).toBe("2023");
    expect(one("title-quality")!.textContent).toBe("HD");
    expect(one("title-description")!.textContent).toBe("Описание 5");
    await vi.waitFor(() => expect(service.targets().filter((r) => r.startsWith("episodes/anime/5"))).toHaveLength(2));
    expect(service.targets()).toContain("anime/ids?ids=5");
    expect(service.targets()).toContain("episodes/saves/anime/5?size=1");
    await vi.waitFor(() => expect(all("title-episode")).toHaveLength(2));
    expect(all("title-episode")[0].textContent).toContain("1");
    expect(all("title-episode")[0].textContent).toContain("1 эпизод");
    expect(all("title-episode")[0].textContent).toContain("2 озвучек");
    expect(all("title-episode")[1].textContent).toContain("0 озвучек");
    // the fresh copy is stored last in the cache
    await vi.waitFor(() => expect((JSON.parse(host.files.get("animes.json")!) as Title[])[0].titles.russian).toBe("Новое имя"));

    expect(one("title-watch")!.textContent).toBe("3 эп. (12:34)");
    one("title-watch")!.click();
    expect(state.pageProps()).toEqual({ id: 5, watch_save: { animeId: 5, episode: 3, time: 754 } });
    expect(state.currentPageLoading()).toBe("player");
  });

  it("starts an episode from 0 and opens the site page; without a save the button reads 'Смотреть'", async () => {
    serveTitle({ title: anime(5) });
    state.setPageProps({ id: "5" as unknown as number });
    mount(TitlePage);
    await vi.waitFor(() => expect(all("title-episode")).toHaveLength(2));
    expect(one("title-watch")!.textContent).toBe("Смотреть");
    all("title-episode")[1].click();
    expect(state.pageProps()).toEqual({ id: 5, watch_save: { animeId: 5, episode: 2, time: 0 } });
    one("title-watch")!.click();
    expect(state.pageProps()).toEqual({ id: 5 });
    one("title-site")!.click();
    expect(host.callsOf("open_in_browser")[0].args).toEqual({ url: "http://short.test/anime/5" });
  });

  it.each([
    [true, "RU", true],
    [true, "kz", true],
    [true, undefined, true],
    [true, "DE", false],
    [false, "RU", false],
  ])("banned %s in %s shows the notice: %s", async (banned, country, notice) => {
    if (country) state.setInternetInfo({ ip: "", city: "", country });
    state.setCurrentAnime(anime(5, { banned }));
    state.setPageProps({ id: 5 });
    serveTitle();
    mount(TitlePage);
    expect(one("title-region-notice")?.textContent ?? null).toBe(
      notice ? "Данное аниме недоступно для просмотра в России и странах СНГ" : null,
    );
    expect(one("title-watch") === null).toBe(notice);
    expect(one("title-site") === null).toBe(notice);
  });

  it("draws a title whose poster, episodes or save are malformed", async () => {
    serveTitle({ title: anime(5, { poster: 42 as unknown as string }), episodes: [null, episodes[0], 3], save: { time: 12 } });
    const answers = watchAnswers(service.apiBase);
    state.setPageProps({ id: 5 });
    mount(TitlePage);
    await vi.waitFor(() => expect(all("title-episode")).toHaveLength(1));
    await answers.handledAt("episodes/saves/anime/5");
    expect(one("title-name")!.textContent).toBe("Тайтл 5");
    expect(one("title-watch")!.textContent).toBe("Смотреть");
    one("title-watch")!.click();
    expect(state.pageProps()).toEqual({ id: 5 });
  });

  it.each([
    ["without an episode number", { episode: { anime_id: 5 }, time: 754 }],
    ["with a number that is not a number", { episode: { anime_id: 5, number: "три" }, time: 754 }],
  ])("a save %s offers no resume", async (_name, numberless) => {
    serveTitle({ title: anime(5), save: numberless });
    const answers = watchAnswers(service.apiBase);
    state.setPageProps({ id: 5 });
    mount(TitlePage);
    await vi.waitFor(() => expect(all("title-episode")).toHaveLength(2));
    await answers.handledAt("episodes/saves/anime/5");
    expect(one("title-watch")!.textContent).toBe("Смотреть");
    one("title-watch")!.click();
    expect(state.pageProps()).toEqual({ id: 5 });
  });

  it.each([
    ["with a cached copy, it stays", true],
    ["without one, the page behaves as for a failed load", false],
  ])("an answer about another title is a failed load: %s", async (_name, cached) => {
    if (cached) host.files.set("animes.json", JSON.stringify([anime(5, { titles: { russian: "Из кэша" } })]));
    serveTitle({ title: anime(7) });
    const answers = watchAnswers(service.apiBase);
    state.setPageProps({ id: 5 });
    mount(TitlePage);
    await answers.handledAt("anime/ids");
    expect(service.targets()).toContain("anime/ids?ids=5");
    expect(state.currentAnime()?.id).toBe(cached ? 5 : undefined);
    expect(one("title-name")?.textContent ?? null).toBe(cached ? "Из кэша" : null);
    expect(one("title-page-loading") !== null).toBe(!cached);
    expect(host.files.get("animes.json") ?? "").not.toContain("Тайтл 7");
  });

  it("keeps only the large loading mark when nobody knows the title", async () => {
    serveTitle({ episodes: [] });
    const answers = watchAnswers(service.apiBase);
    state.setPageProps({ id: 404 });
    mount(TitlePage);
    await answers.handledAt("anime/ids");
    expect(service.targets()).toContain("anime/ids?ids=404");
    expect(one("title-page-loading")).not.toBeNull();
    expect(one("title-header")).toBeNull();
  });

  it("never lets a late answer for an earlier title replace a later one", async () => {
    const slow = gate();
    serve((path, query) => {
      if (path === "anime/ids") {
        const id = Number(query.get("ids"));
        return { body: [anime(id)], wait: id === 1 ? slow.promise : undefined };
      }
      if (path.startsWith("episodes/anime/")) return { body: [] };
      return { status: 500 };
    });
    state.setPageProps({ id: 1 });
    mount(TitlePage);
    await vi.waitFor(() => expect(service.targets()).toContain("anime/ids?ids=1"));
    state.setPageProps({ id: 2 });
    await vi.waitFor(() => expect(one("title-name")?.textContent).toBe("Тайтл 2"));
    slow.open();
    await vi.waitFor(() => expect((JSON.parse(host.files.get("animes.json") ?? "[]") as Title[]).map((t) => t.id)).toEqual([2, 1]));
    expect(state.currentAnime()!.id).toBe(2);
    expect(one("title-name")!.textContent).toBe("Тайтл 2");
  });

  it("opens and closes the enlarged poster; a title without a Russian name shows another", () => {
    state.setCurrentAnime(anime(5, { titles: { russian: "", english: "Fallback" } }));
    state.setPageProps({ id: 5 });
    serveTitle();
    mount(TitlePage);
    expect(one("title-poster")!.getAttribute("src")).toBe("http://service.test/proxy/img.test/p5.jpg");
    expect(one("title-poster")!.getAttribute("crossorigin")).toBe("anonymous");
    expect(one("title-name")!.textContent).toBe("Fallback");
    // no genres and no season: the three tags stand, the last two empty
    expect(["title-quality", "title-genres", "title-season"].map((id) => one(id)?.textContent)).toEqual(["HD", "", ""]);
    one("title-poster")!.click();
    expect(one("title-full-view")).not.toBeNull();
    one("title-full-view")!.click();
    expect(one("title-full-view")).toBeNull();
  });
});

describe("search page", () => {
  const type = (text: string) => {
    const input = one("search-input") as HTMLInputElement;
    input.value = text;
    input.dispatchEvent(new InputEvent("input", { bubbles: true }));
  };
  const heading = () => one("search-heading")!.textContent;
  const marked = () => one("search-heading")!.querySelector('[data-testid="loading-mark"]') !== null;

  it("searches the text after the delay and shows the answer as cards", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      serve((path, query) => (path === "anime/search" ? { body: [anime(3, { titles: { russian: query.get("keyword")! } })] } : undefined));
      mount(SearchPage);
      expect(heading()).toBe("Начните писать");
      type("a&b#/c");
      expect(heading()).toBe('Поиск "a&b#/c":');
      expect(marked()).toBe(true);
      await vi.advanceTimersByTimeAsync(1500);
    } finally {
      vi.useRealTimers();
    }
    await vi.waitFor(() => expect(cardIds(one("search-results")!)).toEqual([3]));
    expect(service.targets().filter((r) => r.startsWith("anime/search"))).toEqual([
      "anime/search?keyword=a%26b%23%2Fc&limit=10&page=0",
    ]);
    expect(one("search-results")!.textContent).toContain("a&b#/c");
    expect(marked()).toBe(false);
    await vi.waitFor(() => expect(host.files.get("animes.json")).toContain('"id": 3'));
  });

  it("lists the recent searches while the field is empty; a row opens its title or goes away", async () => {
    const recents = [1, 2, 3].map((id) => ({ anime_id: id, title: `Тайтл ${id}`, pic: `https://img.test/p${id}.jpg` }));
    localStorage.setItem(recentSearches.key, JSON.stringify(recents));
    mount(SearchPage);
    const rows = () => all("search-recent").map((r) => Number(r.getAttribute("data-anime-id")));
    expect(rows()).toEqual([1, 2, 3]);
    all("search-recent-remove")[1].click();
    expect(rows()).toEqual([1, 3]);
    expect(loadRecentSearches().map((e) => e.anime_id)).toEqual([1, 3]);
    state.setCurrentAnime(anime(1));
    (all("search-recent")[1].querySelector(".search-recent-title") as HTMLElement).click();
    expect(state.currentAnime()).toBeUndefined();
    expect(state.pageProps()).toEqual({ id: 3 });
    expect(state.currentPageLoading()).toBe("anime");
    expect(loadRecentSearches().map((e) => e.anime_id)).toEqual([3, 1]);
  });
});

describe("library page", () => {
  it("shows the first 15 recently watched titles in the order of the answer", async () => {
    const ids = Array.from({ length: 20 }, (_, i) => 100 + i);
    serve((path, query) => {
      if (path === "episodes/saves/recently") return { body: ids };
      if (path === "anime/ids") return { body: query.get("ids")!.split(",").reverse().map(Number).map((id) => anime(id)) };
      return undefined;
    });
    mount(LibraryPage);
    expect(one("library-heading")!.textContent).toBe("Недавно смотрели");
    await vi.waitFor(() => expect(cardIds(one("library-grid")!)).toHaveLength(15));
    expect(service.targets()[1]).toBe(`anime/ids?ids=${ids.slice(0, 15).join(",")}`);
    expect(cardIds(one("library-grid")!)).toEqual(ids.slice(0, 15).reverse());
    expect(one("library-heading")!.querySelector('[data-testid="loading-mark"]')).toBeNull();
  });

  it.each([
    ["nothing watched", { body: [] }],
    ["a failed request", { status: 502 }],
  ])("shows the heading alone after %s", async (_case, answer) => {
    serve((path) => (path === "episodes/saves/recently" ? answer : undefined));
    mount(LibraryPage);
    await vi.waitFor(() => expect(one("library-heading")!.querySelector('[data-testid="loading-mark"]')).toBeNull());
    expect(cardIds()).toEqual([]);
  });
});

describe("Discord activity", () => {
  it.each([
    [null, 1],
    ["", 1],
    ["1", 1],
    ["true", 0],
  ])("with the switch at %j sends %i update(s)", async (value, count) => {
    if (value !== null) localStorage.setItem("discord_rich_presence_disabled", value);
    await updateDiscordActivity("d", "s");
    expect(host.callsOf("update_rich_presence")).toHaveLength(count);
  });

  it("logs a host error and never rethrows it", async () => {
    host.handlers.set("update_rich_presence", () => {
      throw new Error("Discord RPC client is not initialized");
    });
    await expect(updateDiscordActivity("d", "s")).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith("Ошибка обновления Rich Presence:", "Discord RPC client is not initialized");
  });
});
