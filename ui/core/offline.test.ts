import { describe, expect, it } from "vitest";
import type { Source } from "./api-types";
import {
  chooseDownloadSource,
  downloadId,
  findLocalCopy,
  localSource,
  offlineEpisodes,
  type DownloadItem,
  formatBytes,
  mergeDownload,
  offlineAddress,
  shareText,
  stateText,
  translationKey,
} from "./offline";

const own = (quality: number, src = `http://s/${quality}.m3u8`): Source => ({ quality, src, srcName: "velmora" });
const outside = (quality: number): Source => ({ quality, src: `http://k/${quality}.m3u8`, srcName: "kodik" });

describe("the source a download takes", () => {
  it.each([
    ["the last quality when there is one", [own(1080), own(720), own(360)], 1080, 1080],
    ["720p without a last quality", [own(1080), own(720), own(360)], undefined, 720],
    ["720p when the last quality is missing", [own(1080), own(720), own(360)], 480, 720],
    ["the nearest own source otherwise", [own(2160), own(1440), own(360)], undefined, 360],
    ["the higher of two equally near", [own(1080), own(360)], undefined, 1080],
    ["nearest to the last quality", [own(2160), own(480)], 1440, 2160],
    ["never an outside source", [outside(720), own(480)], undefined, 480],
  ])("%s", (_, sources, last, expected) => {
    expect(Number(chooseDownloadSource(sources, last)?.quality)).toBe(expected);
  });

  it("nothing when there is no own upload to keep", () => {
    expect(chooseDownloadSource([outside(720), outside(1080)], undefined)).toBeUndefined();
    expect(chooseDownloadSource([own(720, "only_auth"), own(480, "")], undefined)).toBeUndefined();
    expect(chooseDownloadSource([], 720)).toBeUndefined();
  });
});

describe("download names", () => {
  it("take the translation's id, else a hash that never holds its title", () => {
    expect(translationKey({ title: "AniDUB", id: 3 } as never)).toBe("3");
    expect(translationKey({ title: "AniDUB", id: "12" } as never)).toBe("12");
    const hashed = translationKey({ title: "../J&N Union", id: -1 } as never);
    expect(hashed).toMatch(/^h[0-9a-f]{1,8}$/);
    expect(translationKey({ title: "../J&N Union" })).toBe(hashed);
    expect(translationKey({ title: "Другая" })).not.toBe(hashed);
    expect(downloadId(7, 2, { title: "x", id: 5 } as never)).toBe("t7-e2-r5");
    expect(offlineAddress({ id: "t7-e2-r5", file: "index.m3u8" })).toBe("velmora://offline/t7-e2-r5/index.m3u8");
  });
});

describe("texts of the downloads page", () => {
  it.each([
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1536, "1,5 КБ"],
    [12.34 * 1024 * 1024, "12,3 МБ"],
    [1.25 * 1024 ** 3, "1,25 ГБ"],
    [500 * 1024 * 1024, "500 МБ"],
  ])("%d bytes are %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  const item = (over: Partial<DownloadItem>): DownloadItem => ({
    id: "t1-e1-r1",
    state: "downloading",
    bytes: 0,
    share: 0,
    speed: 0,
    error: "",
    file: "",
    meta: {},
    ...over,
  });

  it("states", () => {
    expect(stateText(item({ state: "failed", error: "Недостаточно места на диске" }))).toBe(
      "Ошибка: Недостаточно места на диске",
    );
    expect(stateText(item({ speed: 2048 }))).toBe("Загружается, 2 КБ/с");
    expect(stateText(item({ state: "done" }))).toBe("Скачано");
    expect(shareText(0.427)).toBe("42 %");
    expect(shareText(1)).toBe("100 %");
  });

  it("an update replaces its item in place; a removal takes it away", () => {
    const list = [item({ id: "a" }), item({ id: "b" })];
    expect(mergeDownload(list, item({ id: "a", share: 0.5 })).map((i) => [i.id, i.share])).toEqual([
      ["a", 0.5],
      ["b", 0],
    ]);
    expect(mergeDownload(list, item({ id: "c" })).map((i) => i.id)).toEqual(["a", "b", "c"]);
    expect(mergeDownload(list, { id: "a", state: "removed" }).map((i) => i.id)).toEqual(["b"]);
  });
});

describe("playing from disk", () => {
  const done = (id: string, titleId: string, episode: string, translation: string, state = "done"): DownloadItem => ({
    id,
    state: state as DownloadItem["state"],
    bytes: 1,
    share: 1,
    speed: 0,
    error: "",
    file: "index.m3u8",
    meta: { titleId, episode, translation, quality: "720", title: "Тайтл" },
  });
  const items = [
    done("t1-e1-r3", "1", "1", "AniDUB"),
    done("t1-e2-r3", "1", "2", "AniDUB", "downloading"),
    done("t1-e1-r4", "1", "1", "Studio Band"),
    done("t2-e1-r3", "2", "1", "AniDUB"),
  ];

  it("finds only a finished copy of that episode in that translation", () => {
    expect(findLocalCopy(items, 1, 1, "AniDUB")?.id).toBe("t1-e1-r3");
    expect(findLocalCopy(items, 1, 1, "Studio Band")?.id).toBe("t1-e1-r4");
    expect(findLocalCopy(items, 1, 2, "AniDUB")).toBeUndefined();
    expect(findLocalCopy(items, 1, 1, "Crunchyroll")).toBeUndefined();
    const source = localSource(items[0]);
    expect(source).toMatchObject({ quality: 720, src: "velmora://offline/t1-e1-r3/index.m3u8", srcName: "velmora" });
  });

  it("lists a title's finished episodes with their translations", () => {
    const episodes = offlineEpisodes(items, 1);
    expect(episodes.map((e) => [e.number, e.translations.map((t) => t.translation.title)])).toEqual([
      [1, ["AniDUB", "Studio Band"]],
    ]);
    expect(offlineEpisodes(items, 3)).toEqual([]);
  });
});
