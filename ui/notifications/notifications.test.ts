import { describe, expect, it } from "vitest";
import type { Episode, Title } from "../core/api-types";
import { MAX_TITLES, runCheck, type CheckDeps } from "./check";
import { checkTitle, noticesFor, titlesWord, type SeenTitle } from "./rules";

const ep = (number: number, ...translations: string[]): Episode => ({
  ID: number,
  number,
  anime_id: 1,
  translations: translations.map((title) => ({ translation: { title } })),
});
const seen = (episode: number, translation = "AniDUB", hasTranslation = true, announced = 0): SeenTitle => ({
  episode,
  translation,
  hasTranslation,
  announced,
});

describe("one title's check", () => {
  it.each([
    ["first sight is only remembered", undefined, [ep(1, "AniDUB"), ep(2, "AniDUB")], "AniDUB", seen(2), undefined],
    ["a higher episode with the user's translation", seen(2), [ep(1), ep(3, "AniDUB")], "AniDUB",
      seen(3, "AniDUB", true, 3), { animeId: 7, episode: 3, translation: "AniDUB" }],
    ["a higher episode without it", seen(2), [ep(3, "Субтитры")], "AniDUB",
      seen(3, "AniDUB", false, 3), { animeId: 7, episode: 3 }],
    ["the translation arrives for the announced episode", seen(3, "AniDUB", false, 3), [ep(3, "Субтитры", "AniDUB")], "AniDUB",
      seen(3, "AniDUB", true, 3), { animeId: 7, episode: 3, translation: "AniDUB" }],
    ["...and only once", seen(3, "AniDUB", true, 3), [ep(3, "AniDUB")], "AniDUB", seen(3, "AniDUB", true, 3), undefined],
    ["the translation of an episode never announced", seen(3, "AniDUB", false, 0), [ep(3, "AniDUB")], "AniDUB",
      seen(3, "AniDUB", true, 0), undefined],
    ["nothing new", seen(3), [ep(1), ep(3, "AniDUB")], "AniDUB", seen(3), undefined],
    ["episodes taken away keep the highest seen", seen(5), [ep(3, "AniDUB")], "AniDUB", seen(5), undefined],
    ["no translation chosen", seen(1, ""), [ep(2, "AniDUB")], "", seen(2, "", false, 2), { animeId: 7, episode: 2 }],
    ["an empty or broken list changes nothing", seen(2), [{ bad: true } as unknown as Episode], "AniDUB", seen(2), undefined],
  ] as const)("%s", (_, before, episodes, translation, after, announce) => {
    const result = checkTitle(7, before, episodes as unknown as Episode[], translation);
    expect(result.seen).toEqual(after);
    expect(result.announce).toEqual(announce);
  });
});

describe("notification texts", () => {
  it.each([
    [1, "тайтл"], [2, "тайтла"], [4, "тайтла"], [5, "тайтлов"], [11, "тайтлов"], [12, "тайтлов"],
    [14, "тайтлов"], [20, "тайтлов"], [21, "тайтл"], [22, "тайтла"], [111, "тайтлов"],
  ])("%i %s", (n, word) => expect(titlesWord(n)).toBe(word));

  it("names each title up to three, and groups more into one", () => {
    const names = new Map([[1, "Тень самурая"], [2, "Небесная почта"], [3, "A"], [4, "B"]]);
    expect(noticesFor([{ animeId: 1, episode: 13, translation: "AniDUB" }, { animeId: 2, episode: 2 }], names)).toEqual([
      { id: "new-episode-1", title: "Вышла 13 серия «Тень самурая»", body: "Озвучка: AniDUB", animeId: 1 },
      { id: "new-episode-2", title: "Вышла 2 серия «Небесная почта»", body: "", animeId: 2 },
    ]);
    const four = [1, 2, 3, 4].map((animeId) => ({ animeId, episode: 2 }));
    expect(noticesFor(four, names)).toEqual([{ id: "new-episodes", title: "Вышли новые серии: 4 тайтла", body: "", animeId: 0 }]);
  });
});

describe("a check of the library", () => {
  function deps(over: Partial<CheckDeps> & { file?: unknown; lists?: Record<number, Episode[] | Error> } = {}) {
    const calls: string[] = [];
    const shown: string[] = [];
    let file: unknown = over.file;
    const d: CheckDeps = {
      recentlyWatched: async () => [3, 7],
      episodes: async (id) => {
        calls.push(`episodes ${id}`);
        const l = over.lists?.[id] ?? [ep(1, "AniDUB")];
        if (l instanceof Error) throw l;
        return l;
      },
      titles: async (ids) => ids.map((id) => ({ id, titles: { russian: `Тайтл ${id}` }, poster: "" }) as Title),
      translationOf: () => "AniDUB",
      loadSeen: async () => {
        if (file === undefined) throw new Error("Файл не найден");
        return file;
      },
      saveSeen: async (v) => {
        file = JSON.parse(JSON.stringify(v));
      },
      show: async (n) => shown.push(n.title),
      pause: async (ms) => void calls.push(`pause ${ms}`),
      stillCurrent: () => true,
      log: () => {},
      ...over,
    };
    return { d, calls, shown, file: () => file };
  }

  it("remembers titles seen the first time without a word, then announces a new episode", async () => {
    const first = deps();
    expect(await runCheck("demo", first.d)).toEqual([]);
    expect(first.calls).toEqual(["episodes 3", "pause 300", "episodes 7"]);
    expect(first.file()).toEqual({ demo: { 3: seen(1), 7: seen(1) } });

    const second = deps({ file: first.file(), lists: { 7: [ep(1, "AniDUB"), ep(2, "AniDUB")] } });
    const notices = await runCheck("demo", second.d);
    expect(second.shown).toEqual(["Вышла 2 серия «Тайтл 7»"]);
    expect(notices[0]).toMatchObject({ body: "Озвучка: AniDUB", animeId: 7 });
  });

  it("keeps other users' parts, skips a title that fails and drops what was broken in the file", async () => {
    const c = deps({ file: { other: { 5: seen(9) }, demo: { 3: "broken", 7: seen(1) } }, lists: { 3: new Error("503") } });
    await runCheck("demo", c.d);
    expect(c.file()).toEqual({ other: { 5: seen(9) }, demo: { 7: seen(1) } });
  });

  it("looks at the newest titles only", async () => {
    const many = Array.from({ length: 30 }, (_, i) => i + 1);
    const c = deps({ recentlyWatched: async () => many });
    await runCheck("demo", c.d);
    expect(c.calls.filter((x) => x.startsWith("episodes")).length).toBe(MAX_TITLES);
  });

  it("changes nothing once it no longer counts (signed out, turned off)", async () => {
    let current = true;
    const c = deps({
      file: { demo: { 3: seen(1), 7: seen(1) } },
      lists: { 3: [ep(2, "AniDUB")] },
      stillCurrent: () => current,
      pause: async () => void (current = false),
    });
    expect(await runCheck("demo", c.d)).toEqual([]);
    expect(c.shown).toEqual([]);
    expect(c.file()).toEqual({ demo: { 3: seen(1), 7: seen(1) } });
  });

  it("reads a library answer that is not a list as nothing to check", async () => {
    const c = deps({ recentlyWatched: async () => ({ error: true }) });
    expect(await runCheck("demo", c.d)).toEqual([]);
    expect(c.calls).toEqual([]);
  });
});
