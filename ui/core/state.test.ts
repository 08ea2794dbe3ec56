import { createEffect, createRoot } from "solid-js";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Title } from "./api-types";
import * as s from "./state";

const title = (id: number): Title => ({ id, titles: { russian: `T${id}` }, poster: "" });

describe("common state", () => {
  beforeEach(() => s.resetState());

  it("starts with the initial values", () => {
    expect(s.fullscreen()).toBe(false);
    expect(s.currentPage()).toBe("index");
    expect(s.currentPageLoading()).toBe("index");
    expect(s.pageProps()).toEqual({});
    for (const reader of [
      s.currentAnime,
      s.currentEpisodes,
      s.currentEpisode,
      s.currentTranslation,
      s.currentQualities,
      s.currentQuality,
      s.skips,
      s.playerMessage,
      s.userInfo,
      s.internetInfo,
    ]) {
      expect(reader()).toBeUndefined();
    }
    expect(s.homePageLists()).toEqual([]);
  });

  it("addHomeBlock appends new blocks and moves a replaced block to the end", () => {
    s.addHomeBlock({ title: "A", animes: [title(1)] });
    s.addHomeBlock({ title: "B", animes: [title(2)] });
    s.addHomeBlock({ title: "C", animes: [] });
    s.addHomeBlock({ title: "A", animes: [title(3)] });
    expect(s.homePageLists().map((b) => b.title)).toEqual(["B", "C", "A"]);
    expect(s.homePageLists()[2].animes[0].id).toBe(3);
    expect(s.homePageLists()).toHaveLength(3);
  });

  it("addHomeBlock removes every block with the same heading", () => {
    // Blocks are only added through addHomeBlock, but a duplicate heading
    // that got in any other way is cleared as well.
    s.addHomeBlock({ title: "A", animes: [] });
    s.addHomeBlock({ title: "A", animes: [title(1)] });
    expect(s.homePageLists()).toEqual([{ title: "A", animes: [title(1)] }]);
  });

  it("setPage starts the loading stage; setPage2 shows the page at once", () => {
    s.setPage("friends");
    expect(s.currentPage()).toBe("loading");
    expect(s.currentPageLoading()).toBe("friends");
    s.setPage2("friends");
    expect(s.currentPage()).toBe("friends");
    expect(s.currentPageLoading()).toBe("friends");
  });

  it("a setter stores the value itself, even a function, and never calls it as an updater", () => {
    const fn = vi.fn(() => ({ id: 1 }));
    s.setPageProps(fn as unknown as s.PageProps);
    expect(fn).not.toHaveBeenCalled();
    expect(s.pageProps()).toBe(fn);
  });

  it("views that read a field follow each replacement, and resetState brings the initial values back", () => {
    const seen: unknown[] = [];
    const dispose = createRoot((d) => {
      createEffect(() => seen.push([s.playerMessage(), s.fullscreen(), s.pageProps()]));
      return d;
    });
    const props = { id: 5, watch_save: { animeId: 5, episode: 2, time: 0 } };
    s.setPlayerMessage("");
    s.setFullscreen(true);
    s.setPageProps(props);
    s.setPageProps(undefined);
    expect(seen).toEqual([
      [undefined, false, {}],
      ["", false, {}],
      ["", true, {}],
      ["", true, props],
      ["", true, undefined],
    ]);
    s.resetState();
    expect(seen.at(-1)).toEqual([undefined, false, {}]);
    expect(seen).toHaveLength(6); // one redraw for the whole reset
    dispose();
  });
});
