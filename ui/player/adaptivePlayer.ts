// The engine's side of hls.js: how a player is made, which of its events the
// engine follows, what each of its errors calls for, and how a full media
// buffer is emptied. Every handler is dropped once the player is no longer the
// engine's current one, so a player being replaced changes nothing.
import Hls, { type ErrorData } from "hls.js";
import { logError } from "../core/log";
import type { AdaptivePlayer, AdaptivePlayerKind } from "./engineTypes";

export const hlsPlayerKind: AdaptivePlayerKind = {
  isSupported: () => Hls.isSupported(),
  create: (config) => new Hls(config) as unknown as AdaptivePlayer,
};

/** What an error of the adaptive player calls for. */
export type ErrorAction =
  /** The connection is lost: hls.js has given up after its own retries. */
  | "connection-lost"
  /** The media pipeline failed: rebuild it at the same position. */
  | "rebuild"
  /** Nothing can go on with this player: drop it. */
  | "drop"
  /** The media's buffer is full: empty it and load again. */
  | "empty-buffer"
  /** hls.js handles it itself. */
  | "none";

export function errorAction(data: Pick<ErrorData, "fatal" | "type" | "details"> | undefined): ErrorAction {
  if (data?.fatal) {
    if (data.type === Hls.ErrorTypes.NETWORK_ERROR) return "connection-lost";
    if (data.type === Hls.ErrorTypes.MEDIA_ERROR) return "rebuild";
    return "drop";
  }
  return data?.details === Hls.ErrorDetails.BUFFER_FULL_ERROR ? "empty-buffer" : "none";
}

export interface AdaptivePlayerHooks {
  /** Whether this player is still the engine's. */
  current(): boolean;
  /** The playlist is read. */
  manifest(): void;
  /** A segment was appended to the media's buffer. */
  buffered(): void;
  /** The media was attached (anew on every rebuild of the pipeline). */
  attached(): void;
  /** A segment arrived over the network. */
  loaded(): void;
  /** A segment is being loaded; `end` is where it ends in the media. */
  loading(end: number): void;
  error(data: ErrorData): void;
}

/** Makes a player and follows its events for as long as it is current. */
export function createAdaptivePlayer(kind: AdaptivePlayerKind, config: Parameters<AdaptivePlayerKind["create"]>[0], hooks: AdaptivePlayerHooks): AdaptivePlayer {
  return followAdaptivePlayer(kind.create(config), hooks);
}

/** Follows a player's events for as long as it is current (one made ahead included). */
export function followAdaptivePlayer(player: AdaptivePlayer, hooks: AdaptivePlayerHooks): AdaptivePlayer {
  const follow = (event: string, fn: (data: any) => void) =>
    player.on(event, (_e, data) => {
      if (hooks.current()) fn(data);
    });
  follow(Hls.Events.MANIFEST_PARSED, () => hooks.manifest());
  follow(Hls.Events.FRAG_BUFFERED, () => hooks.buffered());
  follow(Hls.Events.MEDIA_ATTACHED, () => hooks.attached());
  follow(Hls.Events.FRAG_LOADED, () => hooks.loaded());
  follow(Hls.Events.ERROR, (data) => hooks.error(data));
  follow(Hls.Events.FRAG_LOADING, (data) => {
    const frag = data?.frag;
    const end = frag && typeof frag.start === "number" ? frag.start + (frag.duration || 0) : 0;
    hooks.loading(Number.isFinite(end) ? end : 0);
  });
  return player;
}

/** Drops what the media's buffer holds, so that loading can start over in it. */
export function emptyMediaBuffer(player: AdaptivePlayer): void {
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
}
