import Hls from "hls.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Source } from "../core/api-types";
import { PREFETCH_MAX_AGE_MS } from "../core/prefetch";
import type { AdaptivePlayer, AdaptivePlayerKind } from "./engineTypes";
import { createPreparedStreams, preparableSource } from "./preparedStream";

const EVENTS = { manifestParsed: Hls.Events.MANIFEST_PARSED, error: Hls.Events.ERROR };

/** A stand-in for hls.js that records what is asked of it. */
function fakeKind() {
  const players: Array<AdaptivePlayer & { calls: string[]; fire(e: string, d?: unknown): void }> = [];
  const kind: AdaptivePlayerKind = {
    isSupported: () => true,
    create: () => {
      const handlers = new Map<string, Array<(e: string, d: unknown) => void>>();
      const calls: string[] = [];
      const p = {
        media: null,
        calls,
        on: (e: string, h: (e: string, d: unknown) => void) => handlers.set(e, [...(handlers.get(e) ?? []), h]),
        fire: (e: string, d: unknown = {}) => handlers.get(e)?.forEach((h) => h(e, d)),
        loadSource: (url: string) => calls.push(`load ${url}`),
        attachMedia: () => calls.push("attach"),
        detachMedia: () => calls.push("detach"),
        startLoad: () => calls.push("startLoad"),
        stopLoad: () => calls.push("stopLoad"),
        recoverMediaError: () => calls.push("recover"),
        destroy: () => calls.push("destroy"),
      };
      players.push(p);
      return p;
    },
  };
  return { kind, players };
}

const HLS_720 = "https://cdn.test/720.m3u8";
const video = {} as HTMLVideoElement;
const HLS_1080 = "https://cdn.test/1080.m3u8";
const sources = (...list: Array<[number | string, string]>): Source[] => list.map(([quality, src]) => ({ quality, src }));

describe("preparableSource", () => {
  it.each<[string, Source[], string | undefined]>([
    ["the best quality, as the player starts on it", sources([720, HLS_720], ["1080", HLS_1080]), HLS_1080],
    ["a file played directly is not prepared", sources([720, "https://cdn.test/720.mp4"]), undefined],
    ["an address the player refuses is not", sources([720, "javascript:alert(1)"]), undefined],
    ["no sources, nothing", [], undefined],
  ])("%s", (_name, list, expected) => {
    expect(preparableSource(list)).toBe(expected);
  });
});

describe("createPreparedStreams", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("loads the playlist without media, and the engine takes it once for the same address", () => {
    const { kind, players } = fakeKind();
    const streams = createPreparedStreams(kind, {});
    streams.prepare(sources([720, HLS_720]), 0);
    expect(players[0]?.calls).toEqual([`load ${HLS_720}`]);
    expect(streams.take(HLS_720, video)).toBe(players[0]);
    expect(streams.take(HLS_720, video)).toBeUndefined();
    vi.advanceTimersByTime(PREFETCH_MAX_AGE_MS);
    expect(players[0]?.calls).not.toContain("destroy");
  });

  type Step = (s: ReturnType<typeof createPreparedStreams>, p: ReturnType<typeof fakeKind>["players"]) => void;
  it.each<[string, Step]>([
    ["taken for another address", (s) => expect(s.take(HLS_1080, video)).toBeUndefined()],
    ["a new press prepares another", (s) => s.prepare(sources([1080, HLS_1080]), 0)],
    ["a new press with nothing to prepare", (s) => s.prepare([], 0)],
    ["never taken", () => vi.advanceTimersByTime(PREFETCH_MAX_AGE_MS)],
    ["a fatal error before it was taken", (_s, p) => p[0]?.fire(EVENTS.error, { fatal: true })],
    ["the screen closes", (s) => s.discard()],
  ])("a stream that does not start is destroyed: %s", (_name, step) => {
    const k = fakeKind();
    const streams = createPreparedStreams(k.kind, {});
    streams.prepare(sources([720, HLS_720]), 0);
    step(streams, k.players);
    expect(k.players[0]?.calls).toEqual([`load ${HLS_720}`, "destroy"]);
    expect(streams.take(HLS_720, video)).toBeUndefined();
  });

  it("given the press's element, the stream loads into it; taken for another element, it is destroyed", () => {
    const { kind, players } = fakeKind();
    const own = {} as HTMLVideoElement;
    const streams = createPreparedStreams(kind, {});
    streams.prepare(sources([720, HLS_720]), 0, own);
    expect(players[0]?.calls).toEqual([`load ${HLS_720}`, "attach"]);
    expect(streams.video()).toBe(own);
    expect(streams.take(HLS_720, video)).toBeUndefined();
    expect(players[0]?.calls).toContain("destroy");
    streams.prepare(sources([720, HLS_720]), 0, own);
    expect(streams.take(HLS_720, own)).toBe(players[1]);
    expect(streams.video()).toBeUndefined();
  });

  it("a start at a position loads without the press's element (the engine seeks its own)", () => {
    const { kind, players } = fakeKind();
    const streams = createPreparedStreams(kind, {});
    streams.prepare(sources([720, HLS_720]), 95, {} as HTMLVideoElement);
    expect(players[0]?.calls).toEqual([`load ${HLS_720}`]);
    expect(streams.video()).toBeUndefined();
    expect(streams.take(HLS_720, video)).toBe(players[0]);
  });

  it.each<[number, unknown]>([
    [0, undefined],
    [95.4, 95],
    [95.6, 96],
  ])("a start at %d loads from the point the engine seeks to (%j)", (at, startPosition) => {
    const configs: unknown[] = [];
    const { kind } = fakeKind();
    const streams = createPreparedStreams({ ...kind, create: (c) => (configs.push(c), kind.create(c)) }, { startLevel: 0 });
    streams.prepare(sources([720, HLS_720]), at);
    expect(configs).toEqual([startPosition === undefined ? { startLevel: 0 } : { startLevel: 0, startPosition }]);
  });

  it("a non-fatal error keeps it", () => {
    const { kind, players } = fakeKind();
    const streams = createPreparedStreams(kind, {});
    streams.prepare(sources([720, HLS_720]), 0);
    players[0]?.fire(EVENTS.error, { fatal: false });
    expect(streams.take(HLS_720, video)).toBe(players[0]);
  });
});
