import Hls from "hls.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { playerMessage, resetState, setPlayerMessage } from "../core/state";
import { getStoredValue } from "../core/storage";
import { installFakeHost, removeFakeHost } from "../testing/fakeHost";
import {
  createEngine,
  HLS_CONFIG,
  MEDIA_ERROR_MESSAGE,
  NOT_FOUND_MESSAGE,
  OFFLINE_MESSAGE,
  ONLY_AUTH_MESSAGE,
  type AdaptivePlayer,
  type AdaptivePlayerKind,
} from "./engine";
import { createPreparedStreams } from "./preparedStream";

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
  startLoad(_at?: number) {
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

  it("takes the stream prepared during the loading stage: its playlist is not loaded again, the media is attached to it", () => {
    const prepared = createPreparedStreams(kind, HLS_CONFIG);
    prepared.prepare([{ quality: 720, src: "https://cdn/e1/720.m3u8" }], 0);
    const video = makeVideo();
    const engine = createEngine(video, kind, undefined, prepared);
    engine.startSource("https://cdn/e1/720.m3u8");
    expect(created).toHaveLength(1);
    expect(created[0].calls).toEqual(["load https://cdn/e1/720.m3u8", "attach"]);
    // The engine follows it as its own: its first segment ends the start's wait.
    Object.defineProperty(video, "readyState", { configurable: true, value: 4 });
    created[0].fire(Hls.Events.FRAG_BUFFERED);
    video.dispatchEvent(new Event("canplay"));
    expect(video.play).toHaveBeenCalled();
    engine.releaseEngine();
    expect(created[0].calls).toContain("destroy");
  });

  it.each<[string, (e: ReturnType<typeof createEngine>) => void]>([
    ["another stream starts", (e) => e.startSource("https://cdn/e2/720.m3u8")],
    ["the screen closes before a stream starts", (e) => e.releaseEngine()],
  ])("a prepared stream is destroyed when %s", (_name, act) => {
    const prepared = createPreparedStreams(kind, HLS_CONFIG);
    prepared.prepare([{ quality: 720, src: "https://cdn/e1/720.m3u8" }], 0);
    act(createEngine(makeVideo(), kind, undefined, prepared));
    expect(created[0].calls).toEqual(["load https://cdn/e1/720.m3u8", "destroy"]);
    expect(prepared.held()).toBeUndefined();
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
    // The stream's data is there: it plays.
    Object.defineProperty(video, "readyState", { configurable: true, value: 4 });
    video.dispatchEvent(new Event("canplay"));
    return { video, engine, hls };
  };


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

/**
 * A media element that behaves like one for play and pause: it is paused
 * until played, fires its events, and a detach by the adaptive player
 * empties it (paused without a "pause" event, no data, at 0).
 */
function makeMedia() {
  const video = document.createElement("video");
  const m = { paused: true, readyState: 0, currentTime: 0, seeking: false };
  for (const key of Object.keys(m) as Array<keyof typeof m>) {
    Object.defineProperty(video, key, {
      configurable: true,
      get: () => m[key],
      set: (v) => ((m as Record<string, unknown>)[key] = v),
    });
  }
  Object.defineProperty(video, "duration", { configurable: true, get: () => (m.readyState ? 600 : NaN) });
  Object.defineProperty(video, "buffered", {
    configurable: true,
    get: () => ({ length: 1, start: () => 0, end: () => 600 }),
  });
  video.play = vi.fn(() => {
    if (m.paused) {
      m.paused = false;
      video.dispatchEvent(new Event("play"));
      video.dispatchEvent(new Event("playing"));
    }
    return Promise.resolve();
  });
  video.pause = vi.fn(() => {
    if (!m.paused) {
      m.paused = true;
      video.dispatchEvent(new Event("pause"));
    }
  });
  video.load = vi.fn();
  const media = {
    video,
    m,
    /** What a detach leaves: the element's load algorithm pauses it silently. */
    empty() {
      Object.assign(m, { paused: true, readyState: 0, currentTime: 0, seeking: false });
      video.dispatchEvent(new Event("emptied"));
    },
    /** The stream's data arrives at a time (the adaptive player's own start position). */
    ready(at = m.currentTime) {
      Object.assign(m, { readyState: 4, currentTime: at });
      video.dispatchEvent(new Event("loadedmetadata"));
      video.dispatchEvent(new Event("timeupdate"));
    },
    /** Played on to a time. */
    advance(to: number) {
      m.currentTime = to;
      video.dispatchEvent(new Event("timeupdate"));
    },
  };
  return media;
}

type Media = ReturnType<typeof makeMedia>;

/** hls.js as far as rebuilds go: a detach empties the media, a re-attach is reported. */
class RebuildingAdaptive extends FakeAdaptive {
  levels: unknown[] = [];
  constructor(private readonly owner: { media?: Media }) {
    super();
  }
  detachMedia() {
    super.detachMedia();
    this.owner.media?.empty();
  }
  /** As hls.js does it: detach, attach, and go on loading from where the media stood. */
  recoverMediaError() {
    const at = this.owner.media!.m.currentTime;
    super.recoverMediaError();
    this.detachMedia();
    this.attachMedia(this.owner.media!.video);
    this.fire(Hls.Events.MEDIA_ATTACHED);
    this.owner.media!.ready(at);
  }
}

function rebuildingKind(owner: { media?: Media }): AdaptivePlayerKind {
  return {
    isSupported: () => true,
    create: () => {
      const p = new RebuildingAdaptive(owner);
      created.push(p);
      return p;
    },
  };
}

/** An episode playing at 120 s; the viewer paused it or not. */
function playingAt120(viewerPaused: boolean) {
  const owner: { media?: Media } = {};
  const media = makeMedia();
  owner.media = media;
  const engine = createEngine(media.video, rebuildingKind(owner));
  engine.startSource("https://cdn/e1/720.m3u8");
  const hls = created[0] as RebuildingAdaptive;
  hls.levels = [{}, {}];
  hls.fire(Hls.Events.MEDIA_ATTACHED);
  media.ready(0);
  media.advance(120);
  if (viewerPaused) engine.pause();
  (media.video.play as ReturnType<typeof vi.fn>).mockClear();
  return { media, engine, hls };
}

const fatalNetwork = { fatal: true, type: Hls.ErrorTypes.NETWORK_ERROR, details: "fragLoadError" };

describe("the viewer's wish to play", () => {
  // Everything the engine (or hls.js on its own) does that rebuilds or
  // reloads the media while an episode plays.
  const rebuilds: Array<[string, (c: ReturnType<typeof playingAt120>) => void]> = [
    ["a re-attach of the media by hls.js", ({ hls }) => hls.recoverMediaError()],
    [
      "a recovered fatal media error",
      ({ hls }) => hls.fire(Hls.Events.ERROR, { fatal: true, type: Hls.ErrorTypes.MEDIA_ERROR, details: "bufferAppendError" }),
    ],
    [
      "a seek stuck for 3 s, rebuilt by the watchdog",
      ({ media }) => {
        media.m.seeking = true;
        media.video.dispatchEvent(new Event("seeking"));
        vi.advanceTimersByTime(3000);
      },
    ],
    [
      "another quality",
      ({ engine, hls, media }) => {
        engine.changeSource("https://cdn/e1/360.m3u8");
        hls.fire(Hls.Events.MEDIA_ATTACHED);
        media.ready(0);
      },
    ],
    [
      "a buffer-full recovery",
      ({ hls }) => {
        hls.fire(Hls.Events.ERROR, { fatal: false, type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_FULL_ERROR });
        vi.advanceTimersByTime(500);
      },
    ],
    [
      "a retry after the connection was lost",
      ({ hls }) => {
        hls.fire(Hls.Events.ERROR, fatalNetwork);
        vi.advanceTimersByTime(2000);
        hls.fire(Hls.Events.FRAG_LOADED, {});
      },
    ],
    [
      "a retry that reloads the playlist",
      ({ hls, media }) => {
        hls.levels = [];
        hls.fire(Hls.Events.ERROR, { ...fatalNetwork, details: "manifestLoadError" });
        vi.advanceTimersByTime(2000);
        hls.fire(Hls.Events.MEDIA_ATTACHED);
        media.ready(0);
        hls.fire(Hls.Events.FRAG_LOADED, {});
      },
    ],
  ];

  it.each(rebuilds)("paused, then %s: stays paused at the same position", (_name, rebuild) => {
    vi.useFakeTimers();
    const c = playingAt120(true);
    rebuild(c);
    expect(c.media.video.play).not.toHaveBeenCalled();
    expect(c.media.m.paused).toBe(true);
    expect(c.engine.paused()).toBe(true);
    expect(c.engine.wantsPlay()).toBe(false);
    expect(c.engine.position()).toBe(120);
    expect(c.media.m.currentTime).toBe(120);
  });

  it.each(rebuilds)("playing, then %s: goes on playing at the same position", (_name, rebuild) => {
    vi.useFakeTimers();
    const c = playingAt120(false);
    rebuild(c);
    expect(c.media.m.paused).toBe(false);
    expect(c.engine.paused()).toBe(false);
    expect(c.engine.position()).toBe(120);
    expect(c.media.m.currentTime).toBe(120);
  });

  it("a pause while a seek is under way holds when the media takes up playing by itself", () => {
    vi.useFakeTimers();
    const c = playingAt120(false);
    c.engine.seekTo(300);
    c.media.m.seeking = true;
    c.media.video.dispatchEvent(new Event("seeking"));
    c.engine.pause();
    // What WebKit does once its pipeline finishes the seek: "play" and
    // "playing" with no call of play().
    const resumeByItself = () => {
      c.media.m.paused = false;
      c.media.video.dispatchEvent(new Event("play"));
      c.media.video.dispatchEvent(new Event("playing"));
    };
    resumeByItself();
    expect(c.media.m.paused).toBe(true);
    c.media.m.seeking = false;
    c.media.video.dispatchEvent(new Event("seeked"));
    resumeByItself();
    expect(c.media.m.paused).toBe(true);
    expect(c.engine.paused()).toBe(true);
    expect(c.engine.wantsPlay()).toBe(false);
    expect(c.media.video.play).not.toHaveBeenCalled();
    // Once the seek has settled, a start from outside the engine (media keys) counts again.
    vi.advanceTimersByTime(1500);
    c.media.video.play();
    expect(c.media.m.paused).toBe(false);
    expect(c.engine.wantsPlay()).toBe(true);
    c.engine.releaseEngine();
  });

  it.each([
    ["pause", "play", true],
    ["play", "pause", false],
  ] as const)("a %s asked of the media itself (media keys) is the wish the next rebuild keeps", (first, asked, playsAfter) => {
    const c = playingAt120(first === "pause");
    if (asked === "pause") c.media.video.pause();
    else c.media.video.play();
    (c.media.video.play as ReturnType<typeof vi.fn>).mockClear();
    c.hls.recoverMediaError();
    expect(c.media.m.paused).toBe(!playsAfter);
    expect(c.engine.wantsPlay()).toBe(playsAfter);
    c.engine.releaseEngine();
  });

  it("the end of an episode ends the wish; a new source plays", () => {
    const c = playingAt120(false);
    c.media.m.paused = true;
    c.media.video.dispatchEvent(new Event("pause"));
    c.media.video.dispatchEvent(new Event("ended"));
    c.hls.recoverMediaError();
    expect(c.media.video.play).not.toHaveBeenCalled();
    c.engine.startSource("https://cdn/e2/720.m3u8");
    c.hls.fire(Hls.Events.MEDIA_ATTACHED);
    c.media.ready(0);
    expect(c.media.m.paused).toBe(false);
    expect(c.engine.wantsPlay()).toBe(true);
  });
});

describe("a new stream's start", () => {
  /** Records each seek asked of the media, which then stands seeking there (`announce`: its "seeking" event). */
  function recordSeeks(media: Media, announce?: () => void): number[] {
    const seeks: number[] = [];
    Object.defineProperty(media.video, "currentTime", {
      configurable: true,
      get: () => media.m.currentTime,
      set: (t: number) => {
        seeks.push(t);
        Object.assign(media.m, { currentTime: t, seeking: true });
        announce?.();
      },
    });
    return seeks;
  }

  /** A stream whose data begins at `from`: the media has its metadata, and stands at 0 without data there. */
  function starting(from: number) {
    const owner: { media?: Media } = {};
    const media = makeMedia();
    owner.media = media;
    let buffered = { length: 0, start: (_i: number) => from, end: (_i: number) => from + 4 };
    Object.defineProperty(media.video, "buffered", { configurable: true, get: () => buffered });
    const seeks = recordSeeks(media, () => media.video.dispatchEvent(new Event("seeking")));
    const engine = createEngine(media.video, rebuildingKind(owner));
    engine.startSource("https://cdn/e1/720.m3u8");
    const hls = created[0] as RebuildingAdaptive;
    hls.fire(Hls.Events.MEDIA_ATTACHED);
    media.m.readyState = 1;
    media.video.dispatchEvent(new Event("loadedmetadata"));
    return {
      media,
      engine,
      hls,
      seeks,
      /** The first segment is appended. */
      buffer() {
        buffered = { ...buffered, length: 1 };
        hls.fire(Hls.Events.FRAG_BUFFERED, {});
      },
      /** The media finishes the seek with data to go on with. */
      seeked() {
        Object.assign(media.m, { seeking: false, readyState: 4 });
        media.video.dispatchEvent(new Event("seeked"));
        media.video.dispatchEvent(new Event("canplay"));
      },
    };
  }

  it("a stream prepared into the screen's element during the loading stage: its data's start is sought at once, then it plays", () => {
    const owner: { media?: Media } = {};
    const media = makeMedia();
    owner.media = media;
    Object.defineProperty(media.video, "buffered", {
      configurable: true,
      get: () => ({ length: 1, start: () => 0.021, end: () => 4 }),
    });
    const seeks = recordSeeks(media);
    const prepared = createPreparedStreams(rebuildingKind(owner), HLS_CONFIG);
    prepared.prepare([{ quality: 720, src: "https://cdn/e1/720.m3u8" }], 0, media.video);
    // Its metadata and first segment came before the engine follows it.
    media.m.readyState = 1;
    media.video.setAttribute("src", "blob:prepared");
    const engine = createEngine(media.video, rebuildingKind(owner), undefined, prepared);
    // The session stops what played before it asks for the sources: the prepared stream stays.
    engine.stop();
    expect(media.video.getAttribute("src")).toBe("blob:prepared");
    engine.startSource("https://cdn/e1/720.m3u8");
    expect(media.video.getAttribute("src")).toBe("blob:prepared");
    expect(created).toHaveLength(1);
    expect(created[0].calls).toEqual(["load https://cdn/e1/720.m3u8", "attach"]);
    expect(engine.duration()).toBe(600);
    expect(seeks).toEqual([0.021]);
    expect(media.video.play).not.toHaveBeenCalled();
    Object.assign(media.m, { seeking: false, readyState: 4 });
    media.video.dispatchEvent(new Event("seeked"));
    expect(media.video.play).toHaveBeenCalledTimes(1);
    expect(engine.paused()).toBe(false);
    engine.releaseEngine();
  });

  it("data beginning a little after 0: the paused media is put at its start, then played", () => {
    vi.useFakeTimers();
    const s = starting(0.021);
    expect(s.media.video.play).not.toHaveBeenCalled();
    expect(s.engine.wantsPlay()).toBe(true);
    s.buffer();
    expect(s.seeks).toEqual([0.021]);
    expect(s.media.video.play).not.toHaveBeenCalled();
    s.seeked();
    expect(s.media.video.play).toHaveBeenCalledTimes(1);
    expect(s.media.m.paused).toBe(false);
    expect(s.engine.paused()).toBe(false);
    // The watchdog has nothing to rebuild and the safety timer nothing to start.
    vi.advanceTimersByTime(10_000);
    expect(s.hls.calls).not.toContain("recover");
    expect(s.media.video.play).toHaveBeenCalledTimes(1);
    s.engine.releaseEngine();
  });

  it.each([
    ["finished once asked again: played, nothing rebuilt", true, 2, 0],
    ["never finished: asked three times in all, then the watchdog rebuilds", false, 3, 1],
  ])("a start's seek the pipeline loses, %s", (_name, finishes, seekCount, rebuilds) => {
    vi.useFakeTimers();
    const s = starting(0.021);
    s.buffer();
    vi.advanceTimersByTime(699);
    expect(s.seeks).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.seeks).toEqual([0.021, 0.021]);
    if (finishes) s.seeked();
    vi.advanceTimersByTime(700 + 3000);
    expect(s.seeks).toHaveLength(seekCount);
    expect(s.hls.calls.filter((c) => c === "recover")).toHaveLength(rebuilds);
    // Either way the start then goes on (a rebuilt media reports its data).
    expect(s.media.m.paused).toBe(false);
    s.engine.releaseEngine();
  });

  it("a pause while the start is held holds once the data is there", () => {
    vi.useFakeTimers();
    const s = starting(0.021);
    s.engine.pause();
    s.buffer();
    s.seeked();
    vi.advanceTimersByTime(10_000);
    expect(s.media.video.play).not.toHaveBeenCalled();
    expect(s.media.m.paused).toBe(true);
    expect(s.engine.wantsPlay()).toBe(false);
    s.engine.play();
    expect(s.media.m.paused).toBe(false);
    s.engine.releaseEngine();
  });

  it.each([
    ["data from 0: no seek, played once the media reports it", 0, [] as number[]],
    ["a gap longer than 2 s: no seek; played after 3 s all the same", 2.5, []],
  ])("%s", (_name, from, seeks) => {
    vi.useFakeTimers();
    const s = starting(from);
    s.buffer();
    expect(s.seeks).toEqual(seeks);
    if (from === 0) {
      s.media.m.readyState = 4;
      s.media.video.dispatchEvent(new Event("canplay"));
    } else {
      vi.advanceTimersByTime(2999);
      expect(s.media.video.play).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
    }
    expect(s.media.video.play).toHaveBeenCalledTimes(1);
    expect(s.media.m.paused).toBe(false);
    s.engine.releaseEngine();
  });

  it("a start at a position is not held, and the data's start is not sought", () => {
    vi.useFakeTimers();
    const owner: { media?: Media } = {};
    const media = makeMedia();
    owner.media = media;
    Object.defineProperty(media.video, "buffered", { configurable: true, get: () => ({ length: 1, start: () => 0.021, end: () => 4 }) });
    const engine = createEngine(media.video, rebuildingKind(owner));
    engine.startSource("https://cdn/e1/720.m3u8");
    engine.seekTo(300);
    const hls = created[0] as RebuildingAdaptive;
    hls.fire(Hls.Events.MEDIA_ATTACHED);
    // Data before the metadata, while the position asked for still waits.
    hls.fire(Hls.Events.FRAG_BUFFERED, {});
    expect(media.m.currentTime).toBe(0);
    Object.assign(media.m, { readyState: 1 });
    media.video.dispatchEvent(new Event("loadedmetadata"));
    expect(media.m.currentTime).toBe(300);
    // Asked to play as soon as the position was given, as the viewer wishes.
    expect(media.video.play).toHaveBeenCalled();
    expect(media.m.paused).toBe(false);
    expect(engine.position()).toBe(300);
    engine.releaseEngine();
  });
});

describe("a lost connection", () => {
  /** When hls.js was asked to load again, in ms after the connection was lost. */
  function attemptsWithin(ms: number, failEach = true) {
    vi.useFakeTimers();
    const c = playingAt120(false);
    const attempts: number[] = [];
    const started = Date.now();
    const startLoad = c.hls.startLoad.bind(c.hls);
    c.hls.startLoad = (at?: number) => {
      startLoad(at);
      attempts.push(Date.now() - started);
      if (failEach) c.hls.fire(Hls.Events.ERROR, fatalNetwork);
    };
    c.hls.fire(Hls.Events.ERROR, fatalNetwork);
    vi.advanceTimersByTime(ms);
    return { ...c, attempts };
  }

  it("is tried again after 2, 4, 8 and 16 s, then every 30 s, keeping the source", () => {
    const { attempts, hls, engine } = attemptsWithin(2000 + 4000 + 8000 + 16_000 + 30_000 * 3);
    expect(attempts).toEqual([2000, 6000, 14_000, 30_000, 60_000, 90_000, 120_000]);
    expect(hls.calls.filter((c) => c.startsWith("load"))).toEqual(["load https://cdn/e1/720.m3u8"]);
    expect(engine.offline()).toBe(true);
    expect(playerMessage()).toBe(OFFLINE_MESSAGE);
  });

  it("loading again goes on from where the media stalled", () => {
    const c = attemptsWithin(0, false);
    c.media.advance(131); // it played on through what it had buffered
    vi.advanceTimersByTime(2000);
    expect(c.attempts).toEqual([2000]);
    expect(c.hls.calls.at(-1)).toBe("startLoad");
    expect(c.media.m.currentTime).toBe(131);
  });

  it("the window going online, or the retry button, tries at once; success starts the count over", () => {
    const c = attemptsWithin(2500); // the 2 s attempt failed; the next would be 4 s later
    window.dispatchEvent(new Event("online"));
    expect(c.attempts).toEqual([2000, 2500]);
    c.engine.retryNow();
    expect(c.attempts).toEqual([2000, 2500, 2500]);
    c.hls.startLoad = () => c.attempts.push(-1);
    c.engine.retryNow();
    c.hls.fire(Hls.Events.FRAG_LOADED, {});
    expect(c.engine.offline()).toBe(false);
    vi.advanceTimersByTime(60_000);
    expect(c.attempts).toEqual([2000, 2500, 2500, -1]);
    // The next loss waits 2 s again.
    c.hls.startLoad = () => c.attempts.push(Date.now());
    const lostAt = Date.now();
    c.hls.fire(Hls.Events.ERROR, fatalNetwork);
    vi.advanceTimersByTime(2000);
    expect(c.attempts.at(-1)).toBe(lostAt + 2000);
  });

  it("without a playlist yet, the source is loaded again at the stalled position", () => {
    vi.useFakeTimers();
    const c = playingAt120(false);
    c.hls.levels = [];
    c.hls.fire(Hls.Events.ERROR, { ...fatalNetwork, details: "levelLoadError" });
    vi.advanceTimersByTime(2000);
    expect(c.hls.calls.filter((x) => x.startsWith("load"))).toEqual([
      "load https://cdn/e1/720.m3u8",
      "load https://cdn/e1/720.m3u8",
    ]);
    expect(c.engine.position()).toBe(120);
    c.hls.fire(Hls.Events.MEDIA_ATTACHED);
    c.media.ready(0);
    expect(c.media.m.currentTime).toBe(120);
  });

  it.each([
    ["another source", (e: ReturnType<typeof playingAt120>["engine"]) => e.startSource("https://cdn/e2/720.m3u8")],
    ["closing the screen", (e: ReturnType<typeof playingAt120>["engine"]) => e.releaseEngine()],
  ])("%s ends the retries", (_name, end) => {
    const c = attemptsWithin(0);
    end(c.engine);
    window.dispatchEvent(new Event("online"));
    vi.advanceTimersByTime(120_000);
    expect(c.attempts).toEqual([]);
    expect(c.engine.offline()).toBe(false);
  });

  it("non-fatal network errors leave the loading to hls.js and show no message", () => {
    const c = playingAt120(false);
    c.hls.fire(Hls.Events.ERROR, { ...fatalNetwork, fatal: false });
    c.media.video.dispatchEvent(new Event("waiting"));
    expect(c.engine.buffering()).toBe(true);
    expect(c.engine.offline()).toBe(false);
    expect(playerMessage()).toBe("");
  });
});
