import Hls from "hls.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { playerMessage, resetState, setPlayerMessage } from "../core/state";
import { getStoredValue } from "../core/storage";
import { installFakeHost, removeFakeHost } from "../testing/fakeHost";
import {
  createEngine,
  HLS_CONFIG,
  MEDIA_ERROR_MESSAGE,
  NETWORK_ERROR_MESSAGE,
  NOT_FOUND_MESSAGE,
  ONLY_AUTH_MESSAGE,
  type AdaptivePlayer,
  type AdaptivePlayerKind,
} from "./engine";

/** A stand-in for hls.js that records what the engine asks of it. */
class FakeAdaptive implements AdaptivePlayer {
  media: HTMLMediaElement | null = null;
  handlers = new Map<string, Array<(e: string, d: unknown) => void>>();
  calls: string[] = [];
  bufferController = { mediaSource: { sourceBuffers: [] as unknown[] } };
  on(event: string, handler: (e: string, d: unknown) => void) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
  }
  fire(event: string, data: unknown = {}) {
    for (const h of this.handlers.get(event) ?? []) h(event, data);
  }
  loadSource(url: string) {
    this.calls.push(`load ${url}`);
  }
  attachMedia(media: HTMLMediaElement) {
    this.media = media;
    this.calls.push("attach");
  }
  detachMedia() {
    this.media = null;
    this.calls.push("detach");
  }
  startLoad() {
    this.calls.push("startLoad");
  }
  stopLoad() {
    this.calls.push("stopLoad");
  }
  recoverMediaError() {
    this.calls.push("recover");
  }
  destroy() {
    this.calls.push("destroy");
  }
}

let created: FakeAdaptive[];
let configs: unknown[];
const kind: AdaptivePlayerKind = {
  isSupported: () => true,
  create: (config) => {
    configs.push(config);
    const p = new FakeAdaptive();
    created.push(p);
    return p;
  },
};

function makeVideo(): HTMLVideoElement {
  const video = document.createElement("video");
  video.play = vi.fn(() => Promise.resolve());
  video.pause = vi.fn();
  video.load = vi.fn();
  return video;
}

/** Makes the media report a length (and metadata). */
function report(video: HTMLVideoElement, duration: number, currentTime = video.currentTime) {
  Object.defineProperty(video, "duration", { configurable: true, value: duration });
  Object.defineProperty(video, "readyState", { configurable: true, value: 1 });
  video.currentTime = currentTime;
  video.dispatchEvent(new Event("timeupdate"));
}

beforeEach(() => {
  installFakeHost();
  created = [];
  configs = [];
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeHost();
  localStorage.clear();
  resetState();
});

describe("starting a source", () => {
  it.each([
    ["", NOT_FOUND_MESSAGE],
    [undefined, NOT_FOUND_MESSAGE],
    ["only_auth", ONLY_AUTH_MESSAGE],
    ["javascript:alert(1)//.m3u8", NOT_FOUND_MESSAGE],
    ["file:///etc/passwd.mp4", NOT_FOUND_MESSAGE],
    ["velm://auth?access=a&refresh=b", NOT_FOUND_MESSAGE],
    ["/relative/720.m3u8", NOT_FOUND_MESSAGE],
  ])("%j stops the media and shows %j", (url, message) => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/e1/720.m3u8");
    const loads = created[0].calls.filter((c) => c.startsWith("load")).length;
    engine.startSource(url);
    // Nothing of it reached the adaptive player or the media element.
    expect(created[0].calls.filter((c) => c.startsWith("load")).length).toBe(loads);
    if (url) expect(video.getAttribute("src") ?? "").not.toContain(url);
    expect(playerMessage()).toBe(message);
    expect(engine.position()).toBe(0);
    expect(video.pause).toHaveBeenCalled();
    expect(created[0].calls).toContain("detach");
  });

  it("plays HLS through one adaptive player created with the buffer settings", () => {
    const engine = createEngine(makeVideo(), kind);
    engine.startSource("https://cdn/e1/720.m3u8");
    engine.startSource("https://cdn/e2/720.m3u8");
    expect(created).toHaveLength(1);
    expect(configs[0]).toMatchObject({
      startLevel: 0,
      capLevelToPlayerSize: false,
      enableWorker: true,
      maxBufferLength: 30,
      maxMaxBufferLength: 60,
      maxBufferSize: 60_000_000,
      maxBufferHole: 0.5,
      backBufferLength: 60,
    });
    expect(configs[0]).toBe(HLS_CONFIG);
    expect(created[0].calls.filter((c) => c.startsWith("load"))).toEqual([
      "load https://cdn/e1/720.m3u8",
      "load https://cdn/e2/720.m3u8",
    ]);
  });

  it("plays a URL ending in mp4 directly, one with a query after mp4 through the adaptive player", () => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    engine.startSource("https://cdn/sample.mp4");
    expect(video.getAttribute("src")).toBe("https://cdn/sample.mp4");
    expect(created[0].calls.at(-1)).not.toMatch(/^load/);
    engine.startSource("https://cdn/sample.mp4?token=1");
    expect(created[0].calls.at(-2)).toBe("load https://cdn/sample.mp4?token=1");
  });

  it.each([
    [null, 75],
    ["", 0],
    ["40", 40],
    ["loud", 75],
  ])("a stored volume of %j starts at %d", (stored, volume) => {
    if (stored !== null) localStorage.setItem("volume", stored);
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    expect(engine.volume()).toBe(volume);
    expect(video.volume).toBeCloseTo(volume / 100);
  });

  it("keeps the chosen speed for the next source", () => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.setSpeed(1.5);
    engine.startSource("https://cdn/a.m3u8");
    video.playbackRate = 1; // a new media resets its rate
    engine.startSource("https://cdn/b.m3u8");
    expect(video.playbackRate).toBe(1.5);
  });

  it("clears the message when the media plays", () => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    setPlayerMessage("Загрузка...");
    video.dispatchEvent(new Event("waiting"));
    expect(engine.buffering()).toBe(true);
    video.dispatchEvent(new Event("playing"));
    expect(engine.buffering()).toBe(false);
    expect(playerMessage()).toBe("");
  });
});

describe("seekTo", () => {
  it.each([
    [0, 0],
    [-5, 0],
    [12.5, 13],
    [12.49, 12],
    [4000, 3599], // the duration in force before the media reports one
  ])("before any reported length, %d → %d", (t, landed) => {
    const engine = createEngine(makeVideo(), kind);
    engine.seekTo(t);
    expect(engine.position()).toBe(landed);
  });

  it.each([Number.NaN, undefined, "12"])("ignores %j", (t) => {
    const engine = createEngine(makeVideo(), kind);
    engine.seekTo(30);
    engine.seekTo(t);
    expect(engine.position()).toBe(30);
  });

  it("clamps to the reported length, and has no bound while a new source has none", () => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    report(video, 60);
    engine.seekTo(75);
    expect(video.currentTime).toBe(60);
    engine.startSource("https://cdn/b.m3u8");
    expect(engine.duration()).toBeNaN();
    engine.seekTo(4000);
    expect(engine.position()).toBe(4000);
  });

  it("a seek before the media knows its length lands once it does", () => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    engine.seekTo(42);
    video.dispatchEvent(new Event("timeupdate")); // still at 0: the display keeps the target
    expect(engine.position()).toBe(42);
    Object.defineProperty(video, "duration", { configurable: true, value: 60 });
    video.dispatchEvent(new Event("loadedmetadata"));
    expect(video.currentTime).toBe(42);
  });
});

describe("setVolume", () => {
  it.each([
    [130, "100", 100],
    [-4, "0", 0],
    [42.5, "42.5", 42.5],
  ])("%d stores %j", (v, stored, volume) => {
    const engine = createEngine(makeVideo(), kind);
    engine.setVolume(v);
    expect(getStoredValue("volume")).toBe(stored);
    expect(engine.volume()).toBe(volume);
  });
});

describe("adaptive player errors", () => {
  const start = () => {
    const video = makeVideo();
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    const hls = created[0];
    hls.fire(Hls.Events.MEDIA_ATTACHED);
    return { video, engine, hls };
  };

  it("a fatal network error shows its message and retries nothing", () => {
    const { hls } = start();
    hls.fire(Hls.Events.ERROR, { fatal: true, type: Hls.ErrorTypes.NETWORK_ERROR, details: "manifestLoadError" });
    expect(playerMessage()).toBe(NETWORK_ERROR_MESSAGE);
    expect(hls.calls).not.toContain("startLoad");
    expect(hls.calls).not.toContain("destroy");
  });

  it("each fatal media error shows its message and recovers once", () => {
    const { hls } = start();
    for (let i = 0; i < 2; i++) {
      setPlayerMessage("");
      hls.fire(Hls.Events.ERROR, { fatal: true, type: Hls.ErrorTypes.MEDIA_ERROR, details: "bufferAppendError" });
      expect(playerMessage()).toBe(MEDIA_ERROR_MESSAGE);
    }
    expect(hls.calls.filter((c) => c === "recover")).toHaveLength(2);
  });

  it("another fatal error destroys the player; the next source gets a new one", () => {
    const { engine, hls } = start();
    hls.fire(Hls.Events.ERROR, { fatal: true, type: Hls.ErrorTypes.OTHER_ERROR, details: "internalException" });
    expect(hls.calls).toContain("destroy");
    engine.startSource("https://cdn/b.m3u8");
    expect(created).toHaveLength(2);
    expect(created[1].calls).toContain("load https://cdn/b.m3u8");
  });

  it("buffer full stops loading, clears the buffer 500 ms later and loads again", () => {
    vi.useFakeTimers();
    const { video, hls } = start();
    const removed: number[][] = [];
    const sb = {
      abort: vi.fn(),
      buffered: { length: 1, start: () => 0, end: () => 30 },
      remove: (a: number, b: number) => removed.push([a, b]),
    };
    hls.bufferController.mediaSource.sourceBuffers = [sb];
    (video.play as ReturnType<typeof vi.fn>).mockClear();
    hls.fire(Hls.Events.ERROR, { fatal: false, type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_FULL_ERROR });
    expect(hls.calls.at(-1)).toBe("stopLoad");
    vi.advanceTimersByTime(499);
    expect(sb.abort).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(sb.abort).toHaveBeenCalled();
    expect(removed).toEqual([[0, 30]]);
    expect(hls.calls.at(-1)).toBe("startLoad");
    expect(video.play).toHaveBeenCalled();
  });

  it("a buffer clearing that fails still restarts loading", () => {
    vi.useFakeTimers();
    const { hls } = start();
    hls.bufferController.mediaSource.sourceBuffers = [
      {
        abort: () => {
          throw new Error("InvalidStateError");
        },
      },
    ];
    hls.fire(Hls.Events.ERROR, { fatal: false, details: Hls.ErrorDetails.BUFFER_FULL_ERROR });
    vi.advanceTimersByTime(500);
    expect(hls.calls.at(-1)).toBe("startLoad");
  });

  it("the segment being loaded moves the buffer mark", () => {
    const { engine, hls } = start();
    hls.fire(Hls.Events.FRAG_LOADING, { frag: { start: 12, duration: 6 } });
    expect(engine.bufferedTo()).toBe(18);
    hls.fire(Hls.Events.FRAG_LOADING, {});
    expect(engine.bufferedTo()).toBe(0);
  });
});

describe("a seek that never finishes", () => {
  const stuck = (video: HTMLVideoElement, seeking: boolean) =>
    Object.defineProperty(video, "seeking", { configurable: true, value: seeking });

  it.each([
    ["still seeking after 3 s with the data there: the adaptive player rebuilds its pipeline", true, [0, 30], 1],
    ["finished in time: nothing", false, [0, 30], 0],
    ["still waiting for the data: nothing", true, [40, 50], 0],
  ])("%s", (_name, stillSeeking, [from, to], recoveries) => {
    vi.useFakeTimers();
    const video = makeVideo();
    Object.defineProperty(video, "buffered", {
      configurable: true,
      value: { length: 1, start: () => from, end: () => to },
    });
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    created[0].fire(Hls.Events.MEDIA_ATTACHED);
    stuck(video, true);
    video.dispatchEvent(new Event("seeking"));
    vi.advanceTimersByTime(2999);
    if (!stillSeeking) {
      stuck(video, false);
      video.dispatchEvent(new Event("seeked"));
    }
    vi.advanceTimersByTime(1);
    expect(created[0].calls.filter((c) => c === "recover")).toHaveLength(recoveries);
    engine.releaseEngine();
  });
});

describe("releaseEngine", () => {
  it("leaves no player, timer or media listener behind", () => {
    vi.useFakeTimers();
    const video = makeVideo();
    const removeListener = vi.spyOn(video, "removeEventListener");
    const engine = createEngine(video, kind);
    engine.startSource("https://cdn/a.m3u8");
    const hls = created[0];
    hls.fire(Hls.Events.MEDIA_ATTACHED);
    const before = vi.getTimerCount();
    hls.fire(Hls.Events.ERROR, { fatal: false, details: Hls.ErrorDetails.BUFFER_FULL_ERROR });
    expect(vi.getTimerCount()).toBe(before + 1);
    engine.releaseEngine();
    expect(vi.getTimerCount()).toBe(before);
    expect(hls.calls).toContain("destroy");
    expect(removeListener).toHaveBeenCalledWith("timeupdate", expect.any(Function));
    // Late events of the old media change nothing.
    report(video, 60, 30);
    expect(engine.position()).toBe(0);
    engine.startSource("https://cdn/b.m3u8");
    expect(created).toHaveLength(1);
  });
});
