// The stream engine: plays one source at a time in the player screen's video
// element, HLS through hls.js (or the media element itself where it plays
// HLS natively) and MP4 files directly. It follows the media's position,
// duration, pause and buffering state for the controls, turns load failures
// into the screen's message line and recovers from media errors.
import Hls, { type ErrorData, type HlsConfig } from "hls.js";
import { batch, createSignal, type Accessor } from "solid-js";
import { logError, logInfo } from "../core/log";
import { setPlayerMessage } from "../core/state";
import { volume as storedVolumePreference } from "../core/preferences";

export const NOT_FOUND_MESSAGE = "Видеоматериал не найден. Попробуйте сменить серию или озвучку.";
export const ONLY_AUTH_MESSAGE = "Видеоматериал доступен только для зарегистрированных пользователей.";
export const NETWORK_ERROR_MESSAGE = "Произошла ошибка сети.";
export const MEDIA_ERROR_MESSAGE = "Произошла ошибка загрузки.";

/** The duration in force until the first media reports its own. */
export const INITIAL_DURATION = 3599;
export const BUFFER_RECOVERY_DELAY_MS = 500;
/** A seek still under way after this long is taken for a stuck media pipeline. */
export const STUCK_SEEK_MS = 3000;

/** The adaptive player's settings. */
export const HLS_CONFIG: Partial<HlsConfig> = {
  autoStartLoad: true,
  // Levels are ordered from low to high: start on the lowest, then by bandwidth.
  startLevel: 0,
  capLevelToPlayerSize: false,
  enableWorker: true,
  lowLatencyMode: true,
  progressive: true,
  startFragPrefetch: true,
  maxBufferLength: 30,
  maxMaxBufferLength: 60,
  maxBufferSize: 60_000_000,
  maxBufferHole: 0.5,
  backBufferLength: 60,
};

/** What the engine needs of hls.js; tests hand in a stand-in. */
export interface AdaptivePlayer {
  readonly media: HTMLMediaElement | null;
  on(event: string, handler: (event: string, data: any) => void): void;
  loadSource(url: string): void;
  attachMedia(media: HTMLMediaElement): void;
  detachMedia(): void;
  startLoad(position?: number): void;
  stopLoad(): void;
  recoverMediaError(): void;
  destroy(): void;
}

export interface AdaptivePlayerKind {
  isSupported(): boolean;
  create(config: Partial<HlsConfig>): AdaptivePlayer;
}

export const hlsPlayerKind: AdaptivePlayerKind = {
  isSupported: () => Hls.isSupported(),
  create: (config) => new Hls(config) as unknown as AdaptivePlayer,
};

/** The stored volume in percent (see the preference for its rules). */
export function storedVolume(): number {
  return storedVolumePreference.read();
}

export interface Engine {
  position: Accessor<number>;
  duration: Accessor<number>;
  paused: Accessor<boolean>;
  buffering: Accessor<boolean>;
  bufferedTo: Accessor<number>;
  volume: Accessor<number>;
  /** True once the media has played to its end, until a new source or seek. */
  ended: Accessor<boolean>;
  startSource(url: string | undefined | null): void;
  /** Stops what plays (nothing is left to play) and puts the position at 0. */
  stop(): void;
  play(): void;
  pause(): void;
  seekTo(t: unknown): void;
  setVolume(v: number): void;
  setSpeed(speed: number): void;
  releaseEngine(): void;
}

export function createEngine(video: HTMLVideoElement, kind: AdaptivePlayerKind = hlsPlayerKind): Engine {
  const [position, setPosition] = createSignal(0);
  const [duration, setDuration] = createSignal(INITIAL_DURATION);
  const [paused, setPaused] = createSignal(true);
  const [buffering, setBuffering] = createSignal(false);
  const [bufferedTo, setBufferedTo] = createSignal(0);
  const [volume, setVolumeSignal] = createSignal(storedVolume());
  const [ended, setEnded] = createSignal(false);

  let hls: AdaptivePlayer | undefined;
  let speed = 1;
  let durationReported = false;
  let released = false;
  /** A seek asked for before the media knew its length; applied once it does. */
  let pendingSeek: number | undefined;
  let mediaListening = false;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const later = (ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
  };

  function play(): void {
    if (released) return;
    try {
      const p = video.play();
      if (p && typeof p.then === "function") {
        p.then(
          () => setPaused(video.paused),
          (err) => logInfo("the media refused to play", String(err?.message ?? err)),
        );
      }
    } catch (err) {
      logInfo("the media refused to play", String(err));
    }
  }

  function pause(): void {
    video.pause();
    setPaused(true);
  }

  function applyPendingSeek(): void {
    if (pendingSeek === undefined) return;
    const t = pendingSeek;
    pendingSeek = undefined;
    try {
      video.currentTime = t;
    } catch (err) {
      logError("seeking failed", err);
    }
  }

  const onTimeUpdate = () => {
    const d = video.duration;
    batch(() => {
      if (pendingSeek === undefined) setPosition(video.currentTime);
      if (!Number.isNaN(d)) {
        durationReported = true;
        setDuration(d);
      }
      setPaused(video.paused);
    });
  };
  const onMetadata = () => {
    if (!Number.isNaN(video.duration)) {
      durationReported = true;
      setDuration(video.duration);
    }
    applyPendingSeek();
  };
  const onWaiting = () => setBuffering(true);
  const onPlaying = () => {
    batch(() => {
      setBuffering(false);
      setPaused(false);
      setPlayerMessage("");
    });
  };
  const onPause = () => setPaused(true);
  const onEnded = () => setEnded(true);
  // WebKit's media pipeline at times never finishes a seek made right after
  // the media was attached (the adaptive player's jump over the small gap at
  // the start of a stream), and then stays at that point with the data
  // buffered. A seek still under way after 3 s rebuilds the pipeline, which
  // goes on from the position; a file played directly is sought again.
  let seekWatch: ReturnType<typeof setTimeout> | undefined;
  let firstSegmentMarked = false;
  const clearSeekWatch = () => {
    clearTimeout(seekWatch);
    seekWatch = undefined;
  };
  const bufferedAt = (t: number) => {
    const ranges = video.buffered;
    for (let i = 0; i < (ranges?.length ?? 0); i++) {
      if (ranges.start(i) <= t + 0.5 && t < ranges.end(i)) return true;
    }
    return false;
  };
  const onSeeking = () => {
    clearSeekWatch();
    seekWatch = setTimeout(() => {
      seekWatch = undefined;
      if (released || !video.seeking) return;
      // Still waiting for data is no fault: watch on.
      if (!bufferedAt(video.currentTime)) return onSeeking();
      logInfo("a seek did not finish", `at ${video.currentTime}`);
      performance.mark("velmora:stalled-seek-rebuild");
      if (hls && hls.media === video) hls.recoverMediaError();
      else video.currentTime = video.currentTime;
    }, STUCK_SEEK_MS);
  };
  const mediaEvents: Array<[string, () => void]> = [
    ["timeupdate", onTimeUpdate],
    ["loadedmetadata", onMetadata],
    ["durationchange", onMetadata],
    ["waiting", onWaiting],
    ["playing", onPlaying],
    ["pause", onPause],
    ["ended", onEnded],
    ["seeking", onSeeking],
    ["seeked", clearSeekWatch],
    ["emptied", clearSeekWatch],
  ];

  function listenToMedia(): void {
    if (mediaListening) return;
    mediaListening = true;
    for (const [name, fn] of mediaEvents) video.addEventListener(name, fn);
  }

  function bufferRecovery(): void {
    const player = hls;
    if (!player || !player.media) return;
    player.stopLoad();
    later(BUFFER_RECOVERY_DELAY_MS, () => {
      if (hls !== player || !player.media) return;
      try {
        // hls.js keeps its MediaSource on the buffer controller.
        const ms = (player as any).bufferController?.mediaSource as MediaSource | undefined;
        const sb = ms?.sourceBuffers?.[0];
        if (sb) {
          sb.abort();
          const ranges = sb.buffered;
          if (ranges.length > 0) sb.remove(ranges.start(0), ranges.end(ranges.length - 1));
        }
      } catch (err) {
        logError("clearing the media buffer failed", err);
      }
      player.startLoad();
      play();
    });
  }

  function onHlsError(_event: string, data: ErrorData): void {
    logError(`adaptive player error (${data?.type}, ${data?.details}, fatal ${data?.fatal})`, data?.error ?? data?.reason);
    if (data?.fatal) {
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        setPlayerMessage(NETWORK_ERROR_MESSAGE);
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        setPlayerMessage(MEDIA_ERROR_MESSAGE);
        hls?.recoverMediaError();
      } else {
        const dead = hls;
        hls = undefined;
        dead?.destroy();
      }
    } else if (data?.details === Hls.ErrorDetails.BUFFER_FULL_ERROR) {
      bufferRecovery();
    }
  }

  function createAdaptivePlayer(): AdaptivePlayer {
    const player = kind.create(HLS_CONFIG);
    // Where a start's time goes (printed for the benchmarks).
    player.on(Hls.Events.MANIFEST_PARSED, () => {
      if (hls === player) performance.mark("velmora:manifest");
    });
    player.on(Hls.Events.FRAG_BUFFERED, () => {
      if (hls === player && !firstSegmentMarked) {
        firstSegmentMarked = true;
        performance.mark("velmora:first-segment");
      }
    });
    player.on(Hls.Events.MEDIA_ATTACHED, () => {
      if (hls === player) play();
    });
    player.on(Hls.Events.ERROR, (e, data) => {
      if (hls === player) onHlsError(e, data);
    });
    player.on(Hls.Events.FRAG_LOADING, (_e, data) => {
      if (hls !== player) return;
      const frag = data?.frag;
      const end = frag && typeof frag.start === "number" ? frag.start + (frag.duration || 0) : 0;
      setBufferedTo(Number.isFinite(end) ? end : 0);
    });
    return player;
  }

  /** Leaves the media element empty: nothing plays and nothing loads. */
  function emptyMedia(): void {
    if (hls?.media) {
      hls.stopLoad();
      hls.detachMedia();
    }
    video.pause();
    if (video.hasAttribute("src")) {
      video.removeAttribute("src");
      try {
        video.load();
      } catch {
        // jsdom and some media stacks refuse; the source is gone either way
      }
    }
  }

  function stop(): void {
    emptyMedia();
    pendingSeek = undefined;
    batch(() => {
      setPosition(0);
      setPaused(true);
      setBuffering(false);
      setBufferedTo(0);
      setEnded(false);
    });
  }

  function startSource(url: string | undefined | null): void {
    if (released) return;
    if (!url) {
      stop();
      setPlayerMessage(NOT_FOUND_MESSAGE);
      return;
    }
    if (url === "only_auth") {
      stop();
      setPlayerMessage(ONLY_AUTH_MESSAGE);
      return;
    }
    emptyMedia();
    firstSegmentMarked = false;
    batch(() => {
      setEnded(false);
      setBufferedTo(0);
      // The new media reports its own length; until then it is unknown.
      if (durationReported) setDuration(NaN);
    });
    const isFile = url.endsWith("mp4");
    if (kind.isSupported()) {
      if (!hls) hls = createAdaptivePlayer();
      if (isFile) {
        video.src = url;
      } else {
        hls.loadSource(url);
        hls.attachMedia(video);
      }
    } else if (isFile || video.canPlayType("application/vnd.apple.mpegurl")) {
      video.src = url;
    } else {
      logError("this system can play neither the adaptive player nor HLS itself");
    }
    setVolume(storedVolume());
    video.defaultPlaybackRate = speed;
    video.playbackRate = speed;
    listenToMedia();
    play();
  }

  function seekTo(t: unknown): void {
    if (released || typeof t !== "number" || Number.isNaN(t)) return;
    let target = Math.floor(t + 0.5);
    const d = duration();
    if (!Number.isNaN(d) && target > d) target = d;
    if (target < 0) target = 0;
    setEnded(false);
    setPosition(target);
    if (video.readyState < 1 /* HAVE_METADATA */) {
      // A new media starts at 0 by itself: seeking it there would only disturb
      // the adaptive player while it appends its first segment.
      pendingSeek = target === 0 ? undefined : target;
      return;
    }
    pendingSeek = undefined;
    try {
      video.currentTime = target;
    } catch (err) {
      logError("seeking failed", err);
    }
  }

  function setVolume(v: number): void {
    if (typeof v !== "number" || Number.isNaN(v)) return;
    const clamped = Math.min(100, Math.max(0, v));
    storedVolumePreference.write(clamped);
    setVolumeSignal(clamped);
    video.volume = clamped / 100;
  }

  function setSpeed(next: number): void {
    if (!(next > 0)) return;
    speed = next;
    video.defaultPlaybackRate = next;
    video.playbackRate = next;
  }

  function releaseEngine(): void {
    if (released) return;
    emptyMedia();
    released = true;
    for (const id of timers) clearTimeout(id);
    timers.clear();
    clearSeekWatch();
    const player = hls;
    hls = undefined;
    player?.destroy();
    if (mediaListening) {
      for (const [name, fn] of mediaEvents) video.removeEventListener(name, fn);
      mediaListening = false;
    }
    setPaused(true);
  }

  return {
    position,
    duration,
    paused,
    buffering,
    bufferedTo,
    volume,
    ended,
    startSource,
    stop,
    play,
    pause,
    seekTo,
    setVolume,
    setSpeed,
    releaseEngine,
  };
}
