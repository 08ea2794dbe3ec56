import { describe, expect, it } from "vitest";
import type { Episode } from "../core/api-types";
import {
  findPreviousEpisode,
  mediaActionHandlers,
  mediaMetadataFor,
  positionStateFor,
  setSessionActions,
  setSessionMetadata,
  type MediaActionDetails,
  type MediaSessionLike,
} from "./mediaSession";

const ep = (number: number, ...translations: string[]): Episode => ({
  ID: number,
  number,
  anime_id: 1,
  translations: translations.map((title) => ({ translation: { title } })),
});

describe("media session", () => {
  it("names the title, episode and translation, with the poster as artwork", () => {
    expect(
      mediaMetadataFor({ titleName: "Клинок рассвета", episodeNumber: 3, translation: "AniDUB", poster: "http://p/1.jpg" }),
    ).toEqual({
      title: "Клинок рассвета — 3 серия",
      artist: "AniDUB",
      album: "Клинок рассвета",
      artwork: [{ src: "http://p/1.jpg" }],
    });
    expect(mediaMetadataFor({ titleName: "", episodeNumber: 3 })).toBeUndefined();
    expect(mediaMetadataFor({ titleName: "A", episodeNumber: undefined })).toBeUndefined();
  });

  it.each([
    [60, 10, 1, { duration: 60, position: 10, playbackRate: 1 }],
    [60, 75, 2, { duration: 60, position: 60, playbackRate: 2 }],
    [60, -1, 0, { duration: 60, position: 0, playbackRate: 1 }],
    [NaN, 10, 1, undefined],
    [0, 0, 1, undefined],
    [Infinity, 5, 1, undefined],
  ])("position state of duration %s at %s ×%s", (d, p, r, want) => {
    expect(positionStateFor(d, p, r)).toEqual(want);
  });

  it("finds the previous episode in the same translation", () => {
    const list = [ep(1, "AniDUB"), ep(2, "Субтитры"), ep(3, "AniDUB")];
    expect(findPreviousEpisode(list[1], list, "Субтитры")).toBeUndefined(); // episode 1 lacks Субтитры
    expect(findPreviousEpisode(ep(2, "AniDUB"), list, "AniDUB")).toBe(list[0]);
    expect(findPreviousEpisode(list[2], list, "AniDUB")).toBeUndefined(); // episode 2 lacks AniDUB
    expect(findPreviousEpisode(list[0], list, "AniDUB")).toBeUndefined();
  });

  it("acts: play, pause, ±10 s within the media, seek to, previous and next only when there are such episodes", () => {
    const log: string[] = [];
    let at = 5;
    const controls = {
      play: () => log.push("play"),
      pause: () => log.push("pause"),
      position: () => at,
      duration: () => 60,
      seekTo: (t: number) => {
        log.push(`seek ${t}`);
        at = t;
      },
      next: () => log.push("next"),
    };
    const h = mediaActionHandlers(controls);
    const d: MediaActionDetails = {};
    h.play!(d);
    h.pause!(d);
    h.seekbackward!(d);
    h.seekforward!({ seekOffset: 30 });
    h.seekforward!(d);
    h.seekforward!(d);
    h.seekto!({ seekTime: 70 });
    h.seekto!({});
    h.nexttrack!(d);
    expect(log).toEqual(["play", "pause", "seek 0", "seek 30", "seek 40", "seek 50", "seek 60", "next"]);
    expect(h.previoustrack).toBeNull();
  });

  it("hands the handlers to the session, skipping actions the web view lacks, and survives a refused artwork", () => {
    const set = new Map<string, unknown>();
    const session: MediaSessionLike = {
      metadata: undefined,
      setActionHandler: (action, handler) => {
        if (action === "seekto") throw new TypeError("not supported");
        set.set(action, handler);
      },
    };
    setSessionActions(session, { play() {}, pause() {}, position: () => 0, duration: () => 0, seekTo() {} });
    expect([...set.keys()]).toEqual(["play", "pause", "seekbackward", "seekforward", "previoustrack", "nexttrack"]);
    expect(set.get("nexttrack")).toBeNull();

    const made: unknown[] = [];
    setSessionMetadata(session, { title: "t", artist: "a", album: "b", artwork: [{ src: "bad" }] }, (f) => {
      if (f.artwork.length) throw new TypeError("bad artwork");
      made.push(f);
      return f;
    });
    expect(session.metadata).toEqual({ title: "t", artist: "a", album: "b", artwork: [] });
    setSessionMetadata(session, undefined);
    expect(session.metadata).toBeNull();
  });
});
