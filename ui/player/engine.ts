// The stream engine: plays one source at a time in the player screen's video
// element, HLS through hls.js (or the media element itself where it plays
// HLS natively) and MP4 files directly. It follows the media's position,
// duration, pause and buffering state for the controls, turns load failures
// into the screen's message line and recovers from media errors.
//
// The engine keeps the viewer's wish to play apart from the media's own
// state: the media pauses by itself whenever its pipeline is rebuilt (a
// re-attach, a media-error recovery, another quality, a retry after the
// network was lost), and each rebuild ends by restoring the wish, so nothing
// the engine does ever starts playback the viewer paused. A new stream waits
// to play until it can show its start (startHold.ts says why).
import Hls, { type ErrorData } from "hls.js";
import { batch, createSignal } from "solid-js";
import { logError, logInfo } from "../core/log";
import { setPlayerMessage } from "../core/state";
import { volume as storedVolumePreference } from "../core/preferences";
import { watchConnection, type RetryClock } from "./retry";
import { createStartHold } from "./startHold";
import { createSeekPauseGuard } from "./seekPause";
import { isStreamAddress } from "./sources";

import {
  BUFFER_RECOVERY_DELAY_MS,
  HLS_CONFIG,
  INITIAL_DURATION,
  MEDIA_ERROR_MESSAGE,
  NOT_FOUND_MESSAGE,
  OFFLINE_MESSAGE,
  ONLY_AUTH_MESSAGE,
  STUCK_SEEK_MS,
  type AdaptivePlayer,
  type AdaptivePlayerKind,
  type Engine,
} from "./engineTypes";

export * from "./engineTypes";

export const hlsPlayerKind: AdaptivePlayerKind = {
  isSupported: () => Hls.isSupported(),
  create: (config) => new Hls(config) as unknown as AdaptivePlayer,
};

/** The stored volume in percent (see the preference for its rules). */
export function storedVolume(): number {
  return storedVolumePreference.read();
}

export function createEngine(
  video: HTMLVideoElement,
  kind: AdaptivePlayerKind = hlsPlayerKind,
  clock?: RetryClock,
): Engine {
  const [position, setPosition] = createSignal(0);
  const [duration, setDuration] = createSignal(INITIAL_DURATION);
  const [paused, setPaused] = createSignal(true);
  const [buffering, setBuffering] = createSignal(false);
  const [bufferedTo, setBufferedTo] = createSignal(0);
  const [volume, setVolumeSignal] = createSignal(storedVolume());
  const [ended, setEnded] = createSignal(false);
  const [wantsPlay, setWantsPlay] = createSignal(false);

  let hls: AdaptivePlayer | undefined;
  /** The stream now given to the media, for a retry after the connection was lost. */
  let currentUrl: string | undefined;
  let speed = 1;
  let durationReported = false;
  let released = false;
  /** A seek asked for before the media knew its length; applied once it does. */
  let pendingSeek: number | undefined;
  let mediaListening = false;
  /** A new stream, until its media has data to go on with: playing waits; then the wish decides. */
  const startHold = createStartHold(video, () => restoreWish());
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const later = (ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
  };

  function playMedia(): void {
    if (released || startHold.holds()) return;
    try {
      const p = video.play();
      if (p && typeof p.then === "function") {
        p.then(
          () => setPaused(video.paused),
          (err) => {
            logInfo("the media refused to play", String(err?.message ?? err));
            // Refused by the system's policy (not merely cut short by a new
            // load): the viewer has to start it, so the controls show play.
            if (err?.name === "NotAllowedError") setWantsPlay(false);
          },
        );
      }
    } catch (err) {
      logInfo("the media refused to play", String(err));
    }
  }

  // A pause made during a seek is not undone by the media itself.
  const seekPause = createSeekPauseGuard();

  function play(): void {
    if (released) return;
    seekPause.end();
    setWantsPlay(true);
    playMedia();
  }

  function pause(): void {
    setWantsPlay(false);
    if (video.seeking) seekPause.pausedInSeek();
    video.pause();
    setPaused(true);
  }

  /** After the media was rebuilt or reloaded: plays only when the viewer wants it. */
  function restoreWish(): void {
    if (released) return;
    if (wantsPlay()) playMedia();
    else if (!video.paused) video.pause();
  }

  const startWhenReady = () => startHold.readyCheck();

  function applyPendingSeek(): void {
    if (pendingSeek === undefined) return;
    const t = pendingSeek;
    pendingSeek = undefined;
    // Already there (hls.js starts a rebuilt pipeline where it stood): a
    // second seek right after attaching would only risk a stuck one.
    if (Math.abs(video.currentTime - t) < 0.5) return;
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
    startWhenReady();
  };
  const onMetadata = () => {
    if (!Number.isNaN(video.duration)) {
      durationReported = true;
      setDuration(video.duration);
    }
    applyPendingSeek();
    startWhenReady();
  };
  const onWaiting = () => setBuffering(true);
  const onPlaying = () => {
    if (!wantsPlay()) {
      // The media went on by itself (a pipeline that resumes after a seek or
      // a rebuild): the viewer's pause holds.
      video.pause();
      setBuffering(false);
      return;
    }
    batch(() => {
      setBuffering(false);
      setPaused(false);
      setPlayerMessage("");
    });
  };
  // Play and pause asked of the media itself, not through the engine (media
  // keys, the picture-in-picture window) are the viewer's wish as well. A
  // pause of a media without data is the engine emptying or rebuilding it.
  const onPlay = () => {
    if (seekPause.holds()) {
      video.pause();
      return;
    }
    setWantsPlay(true);
  };
  const onPause = () => {
    setPaused(true);
    if (video.readyState >= 1 /* HAVE_METADATA */) setWantsPlay(false);
  };
  const onEnded = () => {
    setWantsPlay(false);
    setEnded(true);
  };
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
  const onSeeked = () => {
    clearSeekWatch();
    seekPause.seeked();
    startWhenReady();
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
      if (hls && hls.media === video) rebuildPipeline(hls);
      else video.currentTime = video.currentTime;
    }, STUCK_SEEK_MS);
  };
  const mediaEvents: Array<[string, () => void]> = [
    ["timeupdate", onTimeUpdate],
    ["loadedmetadata", onMetadata],
    ["durationchange", onMetadata],
    ["waiting", onWaiting],
    ["playing", onPlaying],
    ["play", onPlay],
    ["pause", onPause],
    ["ended", onEnded],
    ["seeking", onSeeking],
    ["seeked", onSeeked],
    ["emptied", clearSeekWatch],
    ["canplay", startWhenReady],
  ];

  function listenToMedia(): void {
    if (mediaListening) return;
    mediaListening = true;
    for (const [name, fn] of mediaEvents) video.addEventListener(name, fn);
  }

  /** hls.js's media-error recovery: a new pipeline, at the same position. */
  function rebuildPipeline(player: AdaptivePlayer): void {
    const at = pendingSeek ?? video.currentTime;
    if (at > 0) pendingSeek = at;
    player.recoverMediaError();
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
      restoreWish();
    });
  }

  // The connection lost: hls.js has given up after its own retries. The
  // source and the position are kept and the stream is loaded again in the
  // background (sooner at first, then every 30 s, and at once when the
  // system reports the network back); a load that works goes on from there.
  const connection = watchConnection(
    () => {
      if (released || !currentUrl || !connection.offline()) return;
      // Where the media stands now: it may have played on through what it had
      // buffered, and a reload that failed keeps its target as a pending seek.
      const at = pendingSeek ?? position();
      logInfo("loading the stream again", `at ${at}`);
      if (hls && hls.media === video && (hls.levels?.length ?? 0) > 0) {
        // The playlist is known: loading goes on where it stopped, over what is buffered.
        hls.startLoad(at);
      } else {
        reload(currentUrl, at);
      }
    },
    () => setPlayerMessage(OFFLINE_MESSAGE),
    clock,
  );

  function onHlsError(_event: string, data: ErrorData): void {
    logError(`adaptive player error (${data?.type}, ${data?.details}, fatal ${data?.fatal})`, data?.error ?? data?.reason);
    if (data?.fatal) {
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        connection.lost();
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        setPlayerMessage(MEDIA_ERROR_MESSAGE);
        if (hls) rebuildPipeline(hls);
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
      if (hls !== player) return;
      if (!firstSegmentMarked) {
        firstSegmentMarked = true;
        performance.mark("velmora:first-segment");
        startHold.dataArrived();
      }
      startHold.jumpGap(pendingSeek !== undefined);
    });
    // hls.js attaches the media anew on every rebuild of its pipeline (its own
    // recoveries included); each ends with the viewer's wish.
    player.on(Hls.Events.MEDIA_ATTACHED, () => {
      if (hls === player) restoreWish();
    });
    player.on(Hls.Events.FRAG_LOADED, () => {
      if (hls === player) connection.back();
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
    startHold.end();
    currentUrl = undefined;
    connection.forget();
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
    if (!isStreamAddress(url)) {
      logError("a source address that is not http(s) was refused");
      stop();
      setPlayerMessage(NOT_FOUND_MESSAGE);
      return;
    }
    connection.forget();
    seekPause.end();
    setWantsPlay(true);
    load(url);
    playMedia();
  }

  function changeSource(url: string): void {
    if (released) return;
    if (!url || url === "only_auth" || !isStreamAddress(url)) return startSource(url);
    connection.forget();
    reload(url, pendingSeek ?? position());
  }

  /** Loads a stream at a position, with the viewer's wish as it stands. */
  function reload(url: string, at: number): void {
    load(url);
    if (at > 0) seekTo(at);
    restoreWish();
  }

  /** Gives the media a new stream; playing it is the caller's. */
  function load(url: string): void {
    emptyMedia();
    startHold.end();
    currentUrl = url;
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
        startHold.begin();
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
      // A start at a position (a resume, another translation or quality) is
      // not held: it is sought before any data comes, and a media held paused
      // through that seek at times never got its data at all.
      if (startHold.holds() && pendingSeek !== undefined) {
        startHold.end();
        restoreWish();
      }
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
    startHold.end();
    released = true;
    connection.dispose();
    seekPause.end();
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
    wantsPlay,
    offline: connection.offline,
    startSource,
    changeSource,
    retryNow: connection.now,
    stop,
    play,
    pause,
    seekTo,
    setVolume,
    setSpeed,
    releaseEngine,
  };
}
