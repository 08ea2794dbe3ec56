// A stream made ready while the loading stage shows: once the press that
// opens the player has its sources, the adaptive player for the source the
// player starts on loads the playlist and the first segment. A start at 0
// loads into the video element made at the press, which is in no page yet and
// not asked to play; the player screen shows that element. A start at a
// position loads with no media yet, from that position. The player screen's
// engine adopts the adaptive player for its first start when the address is
// the same; anything else it is given is destroyed, so nothing prepared for a
// choice that does not start lingers or loads on.
import Hls from "hls.js";
import type { Source } from "../core/api-types";
import { warmDecoders } from "../core/decoderWarmup";
import { PREFETCH_MAX_AGE_MS } from "../core/prefetch";
import { hlsPlayerKind } from "./adaptivePlayer";
import { HLS_CONFIG, seekPoint, type AdaptivePlayer, type AdaptivePlayerKind } from "./engineTypes";
import { byQuality, isStreamAddress } from "./sources";

export interface PreparedStreams {
  /**
   * Prepares the stream the player would start on with these sources, into
   * `video` when given (the one held before is dropped).
   */
  prepare(sources: readonly Source[], startAt: number, video?: HTMLVideoElement): void;
  /**
   * The player prepared for this address, once, for a media element: the one
   * it loads into, if any. One prepared for another address or element is destroyed.
   */
  take(url: string, video: HTMLMediaElement): AdaptivePlayer | undefined;
  /** Destroys what is held. */
  discard(): void;
  /** The address held, if any (for tests and marks). */
  held(): string | undefined;
  /** The video element the held stream loads into (the player screen shows it). */
  video(): HTMLVideoElement | undefined;
}

/** The address of the stream the player would start on, if it is one the adaptive player loads. */
export function preparableSource(sources: readonly Source[]): string | undefined {
  const src = byQuality(sources)[0]?.src;
  if (typeof src !== "string" || !isStreamAddress(src) || src.endsWith("mp4")) return undefined;
  return src;
}

export function createPreparedStreams(
  kind: AdaptivePlayerKind,
  config: Parameters<AdaptivePlayerKind["create"]>[0],
): PreparedStreams {
  let held: { url: string; player: AdaptivePlayer; video?: HTMLVideoElement; timer: ReturnType<typeof setTimeout> } | undefined;

  function discard(): void {
    const h = held;
    held = undefined;
    if (!h) return;
    clearTimeout(h.timer);
    h.player.destroy();
  }

  return {
    prepare(sources, startAt, video) {
      discard();
      warmDecoders();
      const url = preparableSource(sources);
      if (!url || !kind.isSupported()) return;
      // A start at a position (a resume) loads from there, with no media yet:
      // the engine seeks the media to the same point, so hls.js has no seek of
      // its own to make.
      if (startAt > 0) video = undefined;
      const player = kind.create(startAt > 0 ? { ...config, startPosition: seekPoint(startAt) } : config);
      const mine = { url, player, video, timer: setTimeout(() => held === mine && discard(), PREFETCH_MAX_AGE_MS) };
      held = mine;
      player.on(Hls.Events.MANIFEST_PARSED, () => {
        if (held === mine) performance.mark("velmora:manifest");
      });
      // A stream that failed before it was taken is started afresh by the engine.
      player.on(Hls.Events.ERROR, (_e, data) => {
        if (held === mine && data?.fatal) discard();
      });
      performance.mark("velmora:stream-prepared");
      player.loadSource(url);
      if (video) player.attachMedia(video);
    },
    take(url, video) {
      const h = held;
      if (!h) return undefined;
      if (h.url !== url || (h.video && h.video !== video)) {
        discard();
        return undefined;
      }
      clearTimeout(h.timer);
      held = undefined;
      return h.player;
    },
    discard,
    held: () => held?.url,
    video: () => held?.video,
  };
}

/** The one the press prepares and the player screen's engine takes. */
export const preparedStreams = createPreparedStreams(hlsPlayerKind, HLS_CONFIG);

/** Handed to the press once the player's code is loaded. */
export const prepareStream = (sources: Source[], startAt: number, video?: HTMLVideoElement): void =>
  preparedStreams.prepare(sources, startAt, video);
