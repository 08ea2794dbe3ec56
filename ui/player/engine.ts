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
import type { ErrorData } from "hls.js";
import { batch, createSignal } from "solid-js";
import { logError, logInfo } from "../core/log";
import { setPlayerMessage } from "../core/state";
import { volume as storedVolumePreference } from "../core/preferences";
import { watchConnection, type RetryClock } from "./retry";
import { createStartHold } from "./startHold";
import { createSeekPauseGuard } from "./seekPause";
import { isStreamAddress } from "./sources";
import { createAdaptivePlayer, emptyMediaBuffer, errorAction, followAdaptivePlayer, hlsPlayerKind } from "./adaptivePlayer";
import { preparedStreams, type PreparedStreams } from "./preparedStream";
import { createStuckSeekWatch } from "./stuckSeek";
import { followMedia } from "./mediaFollow";

import {
  BUFFER_RECOVERY_DELAY_MS,
  HLS_CONFIG,
  INITIAL_DURATION,
  MEDIA_ERROR_MESSAGE,
  NOT_FOUND_MESSAGE,
  OFFLINE_MESSAGE,
  ONLY_AUTH_MESSAGE,
  seekPoint,
  type AdaptivePlayer,
  type AdaptivePlayerKind,
  type Engine,
} from "./engineTypes";

export * from "./engineTypes";
export { hlsPlayerKind } from "./adaptivePlayer";

/** The stored volume in percent (see the preference for its rules). */
export function storedVolume(): number {
  return storedVolumePreference.read();
}

export function createEngine(
  video: HTMLVideoElement,
  kind: AdaptivePlayerKind = hlsPlayerKind,
  clock?: RetryClock,
  /** Streams prepared while the loading stage showed (preparedStream.ts). */
  prepared: Pick<PreparedStreams, "take" | "discard" | "video"> = preparedStreams,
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

  // A seek that never finishes rebuilds the pipeline (stuckSeek.ts says why).
  const seekWatch = createStuckSeekWatch(
    video,
    () => {
      if (hls && hls.media === video) rebuildPipeline(hls);
      else video.currentTime = video.currentTime;
    },
    () => released,
  );
  let firstSegmentMarked = false;
  const media = followMedia(video, {
    setPosition,
    setPaused,
    setBuffering,
    setEnded,
    wantsPlay,
    setWantsPlay,
    reportDuration: (d) => {
      durationReported = true;
      setDuration(d);
    },
    pendingSeek: () => pendingSeek,
    applyPendingSeek,
    readyCheck: () => startHold.readyCheck(),
    seekPause,
    seekWatch,
  });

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
      emptyMediaBuffer(player);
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

  function onHlsError(data: ErrorData): void {
    logError(`adaptive player error (${data?.type}, ${data?.details}, fatal ${data?.fatal})`, data?.error ?? data?.reason);
    switch (errorAction(data)) {
      case "connection-lost":
        connection.lost();
        break;
      case "rebuild":
        setPlayerMessage(MEDIA_ERROR_MESSAGE);
        if (hls) rebuildPipeline(hls);
        break;
      case "drop": {
        const dead = hls;
        hls = undefined;
        dead?.destroy();
        break;
      }
      case "empty-buffer":
        bufferRecovery();
        break;
    }
  }

  function segmentBuffered(): void {
    if (!firstSegmentMarked) {
      firstSegmentMarked = true;
      performance.mark("velmora:first-segment");
      startHold.dataArrived();
    }
    startHold.jumpGap(pendingSeek !== undefined);
  }

  /** A new player, or (`ready`) the one prepared for this stream, followed by the engine. */
  function newAdaptivePlayer(ready?: AdaptivePlayer): AdaptivePlayer {
    const hooks = {
      current: () => hls === player,
      // Where a start's time goes (printed for the benchmarks).
      manifest: () => performance.mark("velmora:manifest"),
      buffered: segmentBuffered,
      // hls.js attaches the media anew on every rebuild of its pipeline (its
      // own recoveries included); each ends with the viewer's wish.
      attached: restoreWish,
      loaded: () => connection.back(),
      loading: setBufferedTo,
      error: onHlsError,
    };
    const player: AdaptivePlayer = ready ? followAdaptivePlayer(ready, hooks) : createAdaptivePlayer(kind, HLS_CONFIG, hooks);
    return player;
  }

  /** Leaves the media element empty: nothing plays and nothing loads. */
  function emptyMedia(): void {
    if (hls?.media) {
      hls.stopLoad();
      hls.detachMedia();
    }
    video.pause();
    // An element a prepared stream loads into keeps it until that stream is
    // taken or dropped (dropping it empties the element).
    if (video.hasAttribute("src") && prepared.video() !== video) {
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
    // The stream the press prepared while the loading stage showed, with its
    // playlist and first segment loaded (one prepared for another is dropped).
    const ready = prepared.take(url, video);
    if (kind.isSupported()) {
      if (ready && !isFile) {
        const old = hls;
        hls = newAdaptivePlayer(ready);
        old?.destroy();
      } else if (!hls) {
        hls = newAdaptivePlayer();
      }
      if (isFile) {
        video.src = url;
      } else {
        startHold.begin();
        if (!ready) hls.loadSource(url);
        if (hls.media !== video) hls.attachMedia(video);
      }
    } else if (isFile || video.canPlayType("application/vnd.apple.mpegurl")) {
      video.src = url;
    } else {
      logError("this system can play neither the adaptive player nor HLS itself");
    }
    setVolume(storedVolume());
    video.defaultPlaybackRate = speed;
    video.playbackRate = speed;
    media.listen();
    if (ready && ready.media === video) {
      // Loading into this element began before the engine followed it: what
      // the media and the adaptive player already reported is read now.
      media.catchUp();
      if (video.buffered.length > 0) segmentBuffered();
      startHold.readyCheck();
    }
  }

  function seekTo(t: unknown): void {
    if (released || typeof t !== "number" || Number.isNaN(t)) return;
    let target = seekPoint(t);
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
    seekWatch.clear();
    prepared.discard();
    const player = hls;
    hls = undefined;
    player?.destroy();
    media.unlisten();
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
