import { describe, expect, it } from "vitest";
import type { Episode } from "../core/api-types";
import {
  desktopMediaStateFor,
  findPreviousEpisode,
  mediaActionHandlers,
  mediaMetadataFor,
  positionStateFor,
  routeDesktopRequest,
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

  describe("the app's own player in the desktop's media controls", () => {
    const fields = mediaMetadataFor({ titleName: "Клинок рассвета", episodeNumber: 1, translation: "AniDUB", poster: "http://p/1.jpg" });
    const at = { paused: false, duration: 60, position: 10, rate: 1, canNext: true, canPrevious: false };

    it("publishes the title, translation, poster, times and what can be done", () => {
      expect(desktopMediaStateFor(fields, at)).toEqual({
        playing: true,
        title: "Клинок рассвета — 1 серия",
        artist: "AniDUB",
        album: "Клинок рассвета",
        art_url: "http://p/1.jpg",
        length: 60,
        position: 10,
        rate: 1,
        can_next: true,
        can_previous: false,
        can_seek: true,
      });
      expect(desktopMediaStateFor(undefined, at)).toBeUndefined();
    });

    it.each([
      ["a paused video", { paused: true }, { playing: false }],
      ["an unknown length: no seeking", { duration: NaN, position: 4 }, { length: 0, position: 4, can_seek: false }],
      ["a position past the end", { position: 75 }, { position: 60 }],
      ["a rate out of range", { rate: 0 }, { rate: 1 }],
    ])("%s", (_name, change, want) => {
      expect(desktopMediaStateFor(fields, { ...at, ...change })).toMatchObject(want);
    });

    it.each([
      ["velmora://app/poster.jpg", ""],
      ["data:image/png;base64,AAAA", ""],
      ["https://cdn.example/p.webp", "https://cdn.example/p.webp"],
    ])("the picture %s is published as %j", (src, want) => {
      expect(desktopMediaStateFor({ ...fields!, artwork: [{ src }] }, at)?.art_url).toBe(want);
    });

    it.each([
      [{ action: "play" }, ["play"]],
      [{ action: "pause" }, ["pause"]],
      [{ action: "stop" }, ["pause"]],
      [{ action: "playpause" }, ["toggle"]],
      [{ action: "next" }, ["next"]],
      [{ action: "previous" }, []],
      [{ action: "seek", offset: 30 }, ["seek 40"]],
      [{ action: "seek", offset: -20 }, ["seek 0"]],
      [{ action: "setposition", position: 42.5 }, ["seek 42.5"]],
      [{ action: "setposition", position: 99 }, ["seek 60"]],
      [{ action: "seek" }, []],
      [{ action: "setposition", position: "1" }, []],
      [{ action: "quit" }, []],
      ["next", []],
      [null, []],
    ])("the request %j goes the media session's way", (request, want) => {
      const log: string[] = [];
      const handlers = mediaActionHandlers({
        play: () => log.push("play"),
        pause: () => log.push("pause"),
        position: () => 10,
        duration: () => 60,
        seekTo: (t) => log.push(`seek ${t}`),
        next: () => log.push("next"),
      });
      routeDesktopRequest(request, handlers, () => log.push("toggle"));
      expect(log).toEqual(want);
    });
  });
});
