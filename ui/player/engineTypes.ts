// What the stream engine offers and needs, its messages and its settings:
// kept apart from the engine itself so that a reader of the surface meets no
// pipeline code (and no part of hls.js is loaded for its types).
import type { HlsConfig } from "hls.js";
import type { Accessor } from "solid-js";

export const NOT_FOUND_MESSAGE = "Видеоматериал не найден. Попробуйте сменить серию или озвучку.";
export const ONLY_AUTH_MESSAGE = "Видеоматериал доступен только для зарегистрированных пользователей.";
export const OFFLINE_MESSAGE = "Нет соединения. Повторим, как только сеть вернётся.";
export const MEDIA_ERROR_MESSAGE = "Произошла ошибка загрузки.";

/** The duration in force until the first media reports its own. */
export const INITIAL_DURATION = 3599;
export const BUFFER_RECOVERY_DELAY_MS = 500;
/** A seek still under way after this long is taken for a stuck media pipeline. */
export const STUCK_SEEK_MS = 3000;
/** The longest gap before a new stream's first data that its start jumps (as hls.js's own start-gap jump). */
export const START_GAP_MAX_S = 2;
/** A start's seek not finished after this long is asked for again (START_SEEK_TRIES seeks in all). */
export const START_SEEK_AGAIN_MS = 700;
export const START_SEEK_TRIES = 3;
/** How long after a seek has finished the media may still take up playing by itself. */
export const SEEK_SETTLE_MS = 1500;

/** Where a seek to `t` lands: the nearest whole second. */
export const seekPoint = (t: number): number => Math.floor(t + 0.5);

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
  /** The variants of the loaded playlist (none before it is loaded). */
  readonly levels?: readonly unknown[];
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

export interface Engine {
  position: Accessor<number>;
  duration: Accessor<number>;
  paused: Accessor<boolean>;
  buffering: Accessor<boolean>;
  bufferedTo: Accessor<number>;
  volume: Accessor<number>;
  /** True once the media has played to its end, until a new source or seek. */
  ended: Accessor<boolean>;
  /** Whether the viewer wants playback (the media may still be loading or rebuilding). */
  wantsPlay: Accessor<boolean>;
  /** True while the stream's connection is lost and loading is tried again. */
  offline: Accessor<boolean>;
  /** Starts a source and plays it. */
  startSource(url: string | undefined | null): void;
  /** Replaces the stream by another rendition of the same media (another
   * quality): the position and the viewer's wish to play carry over. */
  changeSource(url: string): void;
  /** While the connection is lost: tries to load again at once. */
  retryNow(): void;
  /** Stops what plays (nothing is left to play) and puts the position at 0. */
  stop(): void;
  play(): void;
  pause(): void;
  seekTo(t: unknown): void;
  setVolume(v: number): void;
  setSpeed(speed: number): void;
  releaseEngine(): void;
}
