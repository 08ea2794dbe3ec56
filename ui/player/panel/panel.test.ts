import { createComponent, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Episode, Source, Title, Translation } from "../../core/api-types";
import { resetRequestHook, setRequestHook } from "../../core/api";
import * as state from "../../core/state";
import { getStoredValue } from "../../core/storage";
import { installFakeHost, removeFakeHost, until } from "../../testing/fakeHost";
import { gate, startTestService, type TestService } from "../../testing/testService";
import { watchAnswers } from "../../testing/answers";
import type { PanelView } from "../panelView";
import { PANEL_SIZES, SettingsPanel } from "./index";

let service: TestService;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;
let view: () => PanelView;
let speed: () => number;

const all = (testid: string) => [...container.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
const one = (testid: string) => container.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
const texts = (testid: string) => all(testid).map((e) => e.textContent);

const tr = (title: string, note = "voice"): { translation: Translation } => ({ translation: { title, note } });
const episode = (n: number, titles: string[] = ["AniDUB", "Crunchyroll"]): Episode => ({
  ID: `e${n}`,
  number: n,
  season: 1,
  picture: `https://img.test/${n}.jpg`,
  anime_id: 7,
  translations: titles.map((t) => tr(t)),
});
const src = (quality: number, name: string, tags: string[] = []): Source => ({ quality, src: `https://s/${name}`, srcName: "velmora", tags });

function mount(initial: PanelView): void {
  const [v, sv] = createSignal<PanelView>(initial);
  const [s, ss] = createSignal(1);
  view = v;
  speed = s;
  dispose = render(
    () => createComponent(SettingsPanel, { view: v, setView: sv, speed: s, setSpeed: ss, fade: () => 10 }),
    container,
  );
}

beforeAll(async () => {
  service = await startTestService();
});
afterAll(() => service.close());

beforeEach(() => {
  service.seen.length = 0;
  service.routes.clear();
  service.fallback = () => undefined;
  installFakeHost({ config: { apiBase: service.apiBase } });
  setRequestHook(async () => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  state.resetState();
  state.setCurrentAnime({ id: 7, titles: { russian: "Тайтл" }, poster: "" } as Title);
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  dispose?.();
  dispose = undefined;
  container.remove();
  resetRequestHook();
  removeFakeHost();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("settings panel views", () => {
  it.each(Object.keys(PANEL_SIZES) as PanelView[])("%s: sized, a click outside closes it", (v) => {
    mount(v);
    const panel = one("settings-panel")!;
    const size = PANEL_SIZES[v as Exclude<PanelView, "">];
    expect(panel.style.getPropertyValue("--panel-w")).toBe(`${size.width}px`);
    expect(panel.style.getPropertyValue("--panel-h")).toBe(`${size.height}px`);
    expect(panel.classList.contains("panel-left")).toBe(v === "episodes" || v === "translations");
    expect(!!one("panel-back")).toBe(!["menu", "episodes", "translations"].includes(v));
    one("panel-catcher")!.click();
    expect(view()).toBe("");
    expect(one("settings-panel")).toBeNull();
  });

  it("menu leads to its views, Назад back to the menu, other to the developer view", () => {
    state.setUserInfo({ id: "u1", username: "kate", level: 3 });
    mount("menu");
    expect(container.textContent).toContain("Скорость воспроизведения");
    one("panel-quality")!.click();
    expect(view()).toBe("quality");
    one("panel-back")!.click();
    expect(view()).toBe("menu");
    one("panel-other")!.click();
    one("panel-test")!.click();
    expect(one("panel-user")!.textContent).toBe('ui: {"id":"u1","username":"kate","level":3}');
  });

  it("speed: the current speed is marked, a click sets it and closes", () => {
    mount("speed");
    expect(all("speed-row").map((r) => r.querySelector(".panel-row-body")!.textContent)).toEqual(["0.25", "0.5", "1", "1.25", "1.5", "2"]);
    expect(all("speed-row").map((r) => r.dataset.selected)).toEqual([undefined, undefined, "true", undefined, undefined, undefined]);
    all("speed-row")[4].click();
    expect(speed()).toBe(1.5);
    expect(view()).toBe("");
  });

  it("quality: marks the playing record by src among equal qualities, shows tags, a click picks and closes", () => {
    const list = [src(1080, "a", ["Загрузил: kate", "Высокое", "AniDUB"]), src(1080, "b"), src(480, "c")];
    state.setCurrentQualities(list);
    state.setCurrentQuality({ ...list[1] });
    mount("quality");
    const rows = all("quality-row");
    expect(rows.map((r) => r.querySelector(".panel-row-title")!.textContent)).toEqual(["1080p", "1080p", "480p"]);
    expect(rows.map((r) => r.dataset.selected)).toEqual([undefined, "true", undefined]);
    expect([...rows[0].querySelectorAll(".panel-pill")].map((p) => p.textContent)).toEqual(["Загрузил: kate", "Высокое", "AniDUB"]);
    expect(rows[1].querySelector(".panel-pills")).toBeNull();
    rows[2].click();
    expect(state.currentQuality()).toBe(list[2]);
    expect(view()).toBe("");
  });

  it("an empty quality list gives an empty view", () => {
    state.setCurrentQualities([]);
    mount("quality");
    expect(all("quality-row")).toEqual([]);
  });

  it("the external player offer switches to the external page and leaves the page properties", () => {
    const props = { id: 7, watch_save: { animeId: 7, episode: 2, time: 0 } };
    state.setPageProps(props);
    mount("external");
    expect(one("panel-external")!.textContent).toContain("Сменить плеер");
    one("panel-switch-player")!.click();
    expect(state.currentPageLoading()).toBe("player-kodik");
    expect(state.pageProps()).toBe(props);
  });
});

describe("episode and translation lists", () => {
  const uploads = [
    { translation: "AniDUB", episode: 1, anime_id: 7, quality: 1080 },
    { translation: "AniDUB", episode: 2, anime_id: 7, quality: "2160" },
    { translation: "Crunchyroll", episode: 1, anime_id: 7, quality: 2160 },
    { translation: "AniDUB", episode: 3, anime_id: 8, quality: 2160 },
  ];

  function serveUploads(list: unknown = uploads, status = 200) {
    service.routes.set("GET kodik/velmora/list/7", () => ({ status, json: list }));
  }

  it("episode rows: tags only for uploads of that episode in the current translation; a click keeps the translation", async () => {
    serveUploads();
    const eps = [episode(1), episode(2), episode(3)];
    state.setCurrentEpisodes(eps);
    state.setCurrentEpisode(eps[0]);
    state.setCurrentTranslation({ title: "AniDUB" });
    mount("episodes");
    await until(() => all("episode-tag").length > 0, "episode tags");
    const rows = all("episode-row");
    const tagsOf = (row: HTMLElement) => [...row.querySelectorAll('[data-testid="episode-tag"]')].map((t) => t.textContent);
    expect(rows.map(tagsOf)).toEqual([["1080p"], ["4K"], []]);
    expect(rows[0].textContent).toContain("1 эпизод");
    expect(rows[0].textContent).toContain("1 сезон");
    expect(rows[0].textContent).toContain("Выбрано");
    expect(rows[1].querySelector(".panel-index")!.textContent).toBe("2");
    rows[2].click();
    expect(state.currentEpisode()).toBe(eps[2]);
    expect(state.currentTranslation()).toEqual({ title: "AniDUB" });
    expect(view()).toBe("episodes");
    expect(all("episode-row")[2].dataset.selected).toBe("true");
    // In another translation the 4K of episode 1 shows, the AniDUB ones do not.
    state.setCurrentTranslation({ title: "Crunchyroll" });
    expect(all("episode-row").map(tagsOf)).toEqual([["4K"], [], []]);
  });

  it("translation rows: ordered by the preferred teams, tagged for any episode, a pick is stored for the title", async () => {
    serveUploads();
    const ep = episode(1, ["Crunchyroll", "Субтитры X", "AniDUB"]);
    ep.translations[1] = tr("Субтитры X", "subtitles");
    state.setCurrentEpisode(ep);
    state.setCurrentTranslation({ title: "Crunchyroll" });
    mount("translations");
    await until(() => all("translation-tag").length > 0, "translation tags");
    expect(texts("translation-title")).toEqual(["AniDUB", "Crunchyroll", "Субтитры X"]);
    const rows = all("translation-row");
    const tagsOf = (row: HTMLElement) => [...row.querySelectorAll('[data-testid="translation-tag"]')].map((t) => t.textContent);
    expect(rows.map(tagsOf)).toEqual([["4K", "1080p"], ["4K"], []]);
    expect(rows.map((r) => r.querySelector(".panel-list-sub")!.textContent)).toEqual(["Озвучка", "Озвучка", "Субтитры"]);
    expect(rows[1].textContent).toContain("Выбрано");
    rows[0].click();
    expect(state.currentTranslation()!.title).toBe("AniDUB");
    expect(getStoredValue("translation_7")).toBe("AniDUB");
    expect(view()).toBe("translations");
    expect(all("translation-row")[0].dataset.selected).toBe("true");
  });

  it.each([
    ["a failed upload list", () => serveUploads(undefined, 500)],
    ["a malformed upload list", () => serveUploads({ not: "a list" })],
  ])("%s only removes the tags", async (_, setup) => {
    setup();
    state.setCurrentEpisode(episode(1));
    state.setCurrentTranslation({ title: "AniDUB" });
    const answers = watchAnswers(service.apiBase);
    mount("translations");
    await answers.handledAt("kodik/velmora/list/7");
    expect(texts("translation-title")).toEqual(["AniDUB", "Crunchyroll"]);
    expect(all("translation-tag")).toEqual([]);
  });

  it("the list is asked again when the title changes, and a late answer for the old title is dropped", async () => {
    const held = gate();
    service.routes.set("GET kodik/velmora/list/7", () => ({ json: uploads, wait: held.promise }));
    service.routes.set("GET kodik/velmora/list/9", () => ({ json: [] }));
    state.setCurrentEpisode(episode(1));
    const answers = watchAnswers(service.apiBase);
    mount("translations");
    await until(() => service.seenAt("kodik/velmora/list/7").length === 1, "title 7's list");
    state.setCurrentAnime({ id: 9, titles: {}, poster: "" } as Title);
    await until(() => service.seenAt("kodik/velmora/list/9").length === 1, "title 9's list");
    held.open();
    await answers.handledAt("kodik/velmora/list/7");
    expect(all("translation-tag")).toEqual([]);
  });
});
