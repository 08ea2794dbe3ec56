// The media warm-up's playback: a muted video element that is never put in
// the page, fed through Media Source Extensions the way the adaptive player
// feeds episodes (one H.264 and one AAC source buffer of fragmented MP4),
// plays a tiny clip for a moment and is then let go entirely. The first
// playback of a process sets up WebKit's media pipeline (decoder and sink
// plugins, the sound server's connection); done here at idle, the first
// episode does not wait for it. When it runs is decided in `warmup.ts`.
//
// The clips (ui/assets/warmup-*.mp4, under 2 KB each) were made once with:
//   ffmpeg -f lavfi -i color=c=black:s=64x64:r=10:d=0.5 -c:v libx264 -profile:v main \
//     -pix_fmt yuv420p -preset veryslow -crf 51 -g 10 -bf 0 -an \
//     -movflags +frag_keyframe+empty_moov+default_base_moof warmup-video.mp4
//   ffmpeg -f lavfi -i anullsrc=r=48000:cl=stereo -t 0.5 -c:a aac -b:a 16k \
//     -movflags +frag_keyframe+empty_moov+default_base_moof warmup-audio.mp4
// (black 64×64 H.264 Main at level 1.0, and silent stereo AAC-LC at 48 kHz,
// each an init segment followed by its fragments.)
import { createEffect, createRoot, on, type Accessor } from "solid-js";
import videoClipUrl from "../assets/warmup-video.mp4";
import audioClipUrl from "../assets/warmup-audio.mp4";
import { logError } from "./log";
import { WARMUP_INITIAL, warmupStep, type WarmupEvent, type WarmupState } from "./warmup";

export const VIDEO_TYPE = 'video/mp4; codecs="avc1.4d400a"';
export const AUDIO_TYPE = 'audio/mp4; codecs="mp4a.40.2"';
/** The longest the clip is given to start moving before the warm-up ends anyway. */
export const WARMUP_LIMIT_MS = 4000;

/** Marks (read by the benchmarks and the real-app tests). */
export const WARMUP_STARTED_MARK = "velmora:warmup-start";
export const WARMUP_PLAYED_MARK = "velmora:warmup-played";
export const WARMUP_RELEASED_MARK = "velmora:warmup-released";
/** Set (before the release) when a player stopped the warm-up. */
export const WARMUP_STOPPED_MARK = "velmora:warmup-stopped";

type MediaSourceClass = typeof MediaSource;

/** The MediaSource the adaptive player would use (it prefers the managed one). */
function mediaSourceClass(): MediaSourceClass | undefined {
  const w = window as unknown as { ManagedMediaSource?: MediaSourceClass; MediaSource?: MediaSourceClass };
  return w.ManagedMediaSource ?? w.MediaSource;
}

export function warmupSupported(): boolean {
  const ms = mediaSourceClass();
  return !!ms && ms.isTypeSupported(VIDEO_TYPE) && ms.isTypeSupported(AUDIO_TYPE);
}

class Stopped extends Error {}

/** Resolves on `name` of `target`; rejects when `signal` stops the warm-up or `error` fires. */
function once(target: EventTarget, name: string, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = (fn: () => void) => {
      target.removeEventListener(name, ok);
      target.removeEventListener("error", bad);
      signal.removeEventListener("abort", stop);
      fn();
    };
    const ok = () => done(resolve);
    const bad = () => done(() => reject(new Error(`${name} did not come (error event)`)));
    const stop = () => done(() => reject(new Stopped()));
    if (signal.aborted) return reject(new Stopped());
    target.addEventListener(name, ok);
    target.addEventListener("error", bad);
    signal.addEventListener("abort", stop);
  });
}

async function clip(url: string, signal: AbortSignal): Promise<ArrayBuffer> {
  const res = await fetch(url, { signal });
  if (!res.ok) throw new Error(`the clip ${url} answered ${res.status}`);
  return res.arrayBuffer();
}

/**
 * Plays the clip on a detached, muted element until it moves (or the limit
 * passes); `signal` stops it at any step. The element is let go in every case.
 */
export async function playWarmupClip(signal: AbortSignal): Promise<void> {
  const MS = mediaSourceClass();
  if (!MS) throw new Error("no MediaSource");
  const [videoBytes, audioBytes] = await Promise.all([clip(videoClipUrl, signal), clip(audioClipUrl, signal)]);
  const video = document.createElement("video");
  video.muted = true;
  video.volume = 0;
  video.playsInline = true;
  video.preload = "auto";
  (video as HTMLVideoElement & { disableRemotePlayback?: boolean }).disableRemotePlayback = true;
  const source = new MS();
  const url = URL.createObjectURL(source);
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    video.src = url;
    await once(source, "sourceopen", signal);
    const videoBuffer = source.addSourceBuffer(VIDEO_TYPE);
    const audioBuffer = source.addSourceBuffer(AUDIO_TYPE);
    videoBuffer.appendBuffer(videoBytes);
    audioBuffer.appendBuffer(audioBytes);
    await Promise.all([once(videoBuffer, "updateend", signal), once(audioBuffer, "updateend", signal)]);
    source.endOfStream();
    const moved = new Promise<void>((resolve, reject) => {
      const tick = () => {
        if (video.currentTime > 0) {
          video.removeEventListener("timeupdate", tick);
          resolve();
        }
      };
      video.addEventListener("timeupdate", tick);
      video.addEventListener("ended", () => resolve(), { once: true });
      signal.addEventListener("abort", () => reject(new Stopped()), { once: true });
      timer = setTimeout(() => reject(new Error(`the clip did not play within ${WARMUP_LIMIT_MS} ms`)), WARMUP_LIMIT_MS);
    });
    await Promise.all([video.play(), moved]);
    performance.mark(WARMUP_PLAYED_MARK);
  } finally {
    if (signal.aborted) performance.mark(WARMUP_STOPPED_MARK);
    clearTimeout(timer);
    video.pause();
    video.removeAttribute("src");
    video.load();
    URL.revokeObjectURL(url);
    performance.mark(WARMUP_RELEASED_MARK);
  }
}

export interface WarmupOptions {
  /** The host's switch (off for comparisons). */
  enabled: boolean;
  /** Whether a player page is open or loading. */
  playerActive: Accessor<boolean>;
  /** Runs the task at the idle moment after start-up. */
  whenIdle: (task: () => void) => void;
  /** The playback (tests hand in a stand-in). */
  play?: (signal: AbortSignal) => Promise<void>;
  supported?: () => boolean;
}

/** Arms the warm-up for this process; returns the function that disarms it. */
export function startMediaWarmup(options: WarmupOptions): () => void {
  const play = options.play ?? playWarmupClip;
  const supported = options.supported ?? warmupSupported;
  let state: WarmupState = WARMUP_INITIAL;
  let stopper: AbortController | undefined;

  const send = (event: WarmupEvent) => {
    const step = warmupStep(state, event);
    state = step.state;
    if (step.action === "start") {
      const controller = new AbortController();
      stopper = controller;
      performance.mark(WARMUP_STARTED_MARK);
      play(controller.signal).then(
        () => send({ type: "finished" }),
        (err) => {
          if (!(err instanceof Stopped)) logError("the media warm-up failed (ignored)", err);
          send({ type: "failed" });
        },
      );
    } else if (step.action === "release") {
      stopper?.abort();
      stopper = undefined;
    }
  };

  const dispose = createRoot((dispose) => {
    createEffect(
      on(options.playerActive, (active) => {
        if (active) send({ type: "player" });
      }),
    );
    return dispose;
  });
  options.whenIdle(() => {
    let ok = false;
    try {
      ok = options.enabled && supported();
    } catch (err) {
      logError("the media warm-up failed (ignored)", err);
    }
    send({ type: "idle", enabled: options.enabled, supported: ok });
  });
  return () => {
    send({ type: "player" });
    dispose();
  };
}
