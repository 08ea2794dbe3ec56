import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { findCachedTitle, mergeCachedTitles, storeCachedTitle, TITLE_CACHE_FILE } from "./titleCache";
import { queueFileTask } from "../core/fileQueue";
import { addRecentSearch, loadRecentSearches, removeRecentSearch } from "./recentSearches";
import { recentSearches } from "../core/preferences";
import { installFakeHost, readFakeJson, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import type { Title } from "../core/api-types";

const title = (id: number, name = `Тайтл ${id}`): Title => ({ id, titles: { russian: name }, poster: `https://img.test/${id}.jpg` });
const ids = (value: unknown) => (value as Title[]).map((t) => t.id);

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost({ slow: true });
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => removeFakeHost());

describe("title cache", () => {
  it("puts new titles in front and keeps every cached record as it was", async () => {
    host.files.set(TITLE_CACHE_FILE, JSON.stringify([title(1, "старое имя"), title(2)]));
    await mergeCachedTitles([title(3), title(1, "новое имя"), title(4), title(3)]);
    const cached = readFakeJson(host, TITLE_CACHE_FILE) as Title[];
    expect(ids(cached)).toEqual([3, 4, 1, 2]);
    expect(cached[2].titles.russian).toBe("старое имя");
    expect(host.files.get(TITLE_CACHE_FILE)).toContain('\n  {\n    "id": 3,');
  });

  it("leaves the file untouched when every title is cached already", async () => {
    const before = JSON.stringify([title(1), title(2)], null, 2);
    host.files.set(TITLE_CACHE_FILE, before);
    await mergeCachedTitles([title(2, "другое"), title(1)]);
    expect(host.files.get(TITLE_CACHE_FILE)).toBe(before);
  });

  it.each([
    ["missing", undefined],
    ["not JSON", "{oops"],
    ["not a list", '{"id": 1}'],
  ])("treats a %s cache as empty", async (_case, content) => {
    if (content !== undefined) host.files.set(TITLE_CACHE_FILE, content);
    expect(await findCachedTitle(1)).toBeUndefined();
    await mergeCachedTitles([title(5)]);
    expect(ids(readFakeJson(host, TITLE_CACHE_FILE))).toEqual([5]);
  });

  it("loses no titles when merges and stores overlap", async () => {
    host.files.set(TITLE_CACHE_FILE, JSON.stringify([title(1)]));
    await Promise.all([
      mergeCachedTitles([title(10), title(11)]),
      mergeCachedTitles([title(20), title(1, "не заменяет")]),
      storeCachedTitle(title(1, "свежий")),
      mergeCachedTitles([title(30)]),
    ]);
    const cached = readFakeJson(host, TITLE_CACHE_FILE) as Title[];
    expect(ids(cached)).toEqual([30, 20, 10, 11, 1]);
    expect(cached[4].titles.russian).toBe("свежий");
  });

  it("finds by numeric id and stores the freshest copy last", async () => {
    host.files.set(TITLE_CACHE_FILE, JSON.stringify([title(7, "a"), title(8), title(7, "b")]));
    expect((await findCachedTitle("7"))?.titles.russian).toBe("a");
    expect(await findCachedTitle(9)).toBeUndefined();
    await storeCachedTitle({ ...title(7, "c"), id: "7" as unknown as number });
    expect(readFakeJson(host, TITLE_CACHE_FILE)).toEqual([title(8), { ...title(7, "c"), id: "7" }]);
    await storeCachedTitle(undefined);
    await mergeCachedTitles(undefined);
    expect(host.calls.filter((c) => c.command === "write_json")).toHaveLength(1);
  });
});

describe("per-file queue", () => {
  it("runs tasks on one file in call order, even after a failure, and other files freely", async () => {
    const order: string[] = [];
    const step = (name: string, ms: number, fail = false) => () =>
      new Promise<string>((resolve, reject) =>
        setTimeout(() => {
          order.push(name);
          if (fail) reject(new Error(name));
          else resolve(name);
        }, ms),
      );
    const a1 = queueFileTask("a.json", step("a1", 30, true));
    const a2 = queueFileTask("a.json", step("a2", 1));
    const b1 = queueFileTask("b.json", step("b1", 10));
    await expect(a1).rejects.toThrow("a1");
    await expect(a2).resolves.toBe("a2");
    await b1;
    expect(order).toEqual(["b1", "a1", "a2"]);
  });
});

describe("recent searches", () => {
  it("keeps five, newest first, and a repeat moves to the front", async () => {
    for (let id = 1; id <= 6; id++) addRecentSearch(id, `Тайтл ${id}`, `https://img.test/${id}.jpg`);
    expect(loadRecentSearches().map((e) => e.anime_id)).toEqual([6, 5, 4, 3, 2]);
    addRecentSearch(3, "Тайтл 3", "https://img.test/3.jpg");
    expect(loadRecentSearches().map((e) => e.anime_id)).toEqual([3, 6, 5, 4, 2]);
    expect(loadRecentSearches()[0]).toEqual({ anime_id: 3, title: "Тайтл 3", pic: "https://img.test/3.jpg" });
    removeRecentSearch(5);
    expect(loadRecentSearches().map((e) => e.anime_id)).toEqual([3, 6, 4, 2]);
    // every write is mirrored to the preference file
    await vi.waitFor(() => {
      const mirror = readFakeJson(host, "local-storage.json") as Record<string, string>;
      expect(JSON.parse(mirror[recentSearches.key]).map((e: { anime_id: number }) => e.anime_id)).toEqual([3, 6, 4, 2]);
    });
  });

  it.each([["{broken"], ['{"anime_id": 1}'], [""]])("reads %j as an empty list and starts afresh", (stored) => {
    localStorage.setItem(recentSearches.key, stored);
    expect(loadRecentSearches()).toEqual([]);
    addRecentSearch(4, "", "p");
    expect(JSON.parse(localStorage.getItem(recentSearches.key)!)).toEqual([{ anime_id: 4, title: "", pic: "p" }]);
  });
});
