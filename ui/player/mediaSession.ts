// What the desktop's media controls (the Media Session API, which the web
// view puts on the session bus as an MPRIS player) show and do: the title,
// episode and translation as metadata, the position, and the actions that
// media keys, media panels and headsets send. The decisions are plain
// functions; `bindMediaSession` only hands them to the session object.
import type { Episode } from "../core/api-types";

/** The seek step of the media keys' backward and forward actions. */
export const MEDIA_SEEK_STEP_S = 10;

export interface MediaMetadataFields {
  title: string;
  artist: string;
  album: string;
  artwork: Array<{ src: string }>;
}

/**
 * Metadata for the episode playing: "{title} — {n} серия", the translation
 * as the artist, the title as the album and its poster as the artwork;
 * nothing while there is no title or episode.
 */
export function mediaMetadataFor(p: {
  titleName?: string;
  episodeNumber?: number | string;
  translation?: string;
  poster?: string;
}): MediaMetadataFields | undefined {
  const name = (p.titleName ?? "").trim();
  const n = p.episodeNumber;
  if (name === "" || n === undefined || n === null || String(n) === "") return undefined;
  return {
    title: `${name} — ${n} серия`,
    artist: p.translation ?? "",
    album: name,
    artwork: p.poster ? [{ src: p.poster }] : [],
  };
}

/** Metadata for the external player page: the title only, the episode as far as it has said. */
export function externalMetadataFor(
  titleName: string | undefined,
  episodeNumber: number | null,
  translation: string,
  poster?: string,
): MediaMetadataFields | undefined {
  const name = (titleName ?? "").trim();
  if (name === "") return undefined;
  if (episodeNumber === null) return { title: name, artist: translation, album: name, artwork: poster ? [{ src: poster }] : [] };
  return mediaMetadataFor({ titleName, episodeNumber, translation, poster });
}

export interface PositionState {
  duration: number;
  position: number;
  playbackRate: number;
}

/** A position the session accepts (finite duration, position inside it, positive rate), else undefined. */
export function positionStateFor(duration: number, position: number, rate: number): PositionState | undefined {
  if (!Number.isFinite(duration) || duration <= 0 || !Number.isFinite(position)) return undefined;
  return {
    duration,
    position: Math.min(duration, Math.max(0, position)),
    playbackRate: Number.isFinite(rate) && rate > 0 ? rate : 1,
  };
}

/** The episode before the current one in the same translation (number minus one), if any. */
export function findPreviousEpisode(
  current: Episode | undefined,
  episodes: readonly Episode[] | undefined,
  translationTitle: string | undefined,
): Episode | undefined {
  const n = Number(current?.number ?? 0);
  if (!(n > 1)) return undefined;
  return episodes?.find(
    (e) => Number(e.number) === n - 1 && (e.translations ?? []).some((t) => t?.translation?.title === translationTitle),
  );
}

export type MediaAction = "play" | "pause" | "seekbackward" | "seekforward" | "seekto" | "previoustrack" | "nexttrack";
export const MEDIA_ACTIONS: readonly MediaAction[] = [
  "play",
  "pause",
  "seekbackward",
  "seekforward",
  "seekto",
  "previoustrack",
  "nexttrack",
];

export interface MediaActionDetails {
  seekTime?: number;
  seekOffset?: number;
}

/** What the actions act on. */
export interface MediaControls {
  play(): void;
  pause(): void;
  position(): number;
  duration(): number;
  seekTo(seconds: number): void;
  /** Goes to the previous or next episode; false when there is none. */
  previous?: () => void;
  next?: () => void;
}

/** The handler of each action; null for an action that has nothing to do now (no previous or next episode). */
export function mediaActionHandlers(c: MediaControls): Record<MediaAction, ((d: MediaActionDetails) => void) | null> {
  const clampSeek = (t: number) => {
    const d = c.duration();
    const upper = Number.isFinite(d) && d > 0 ? d : Number.POSITIVE_INFINITY;
    c.seekTo(Math.min(upper, Math.max(0, t)));
  };
  const step = (d: MediaActionDetails) =>
    typeof d.seekOffset === "number" && Number.isFinite(d.seekOffset) && d.seekOffset > 0 ? d.seekOffset : MEDIA_SEEK_STEP_S;
  return {
    play: () => c.play(),
    pause: () => c.pause(),
    seekbackward: (d) => clampSeek(c.position() - step(d)),
    seekforward: (d) => clampSeek(c.position() + step(d)),
    seekto: (d) => {
      if (typeof d.seekTime === "number" && Number.isFinite(d.seekTime)) clampSeek(d.seekTime);
    },
    previoustrack: c.previous ? () => c.previous!() : null,
    nexttrack: c.next ? () => c.next!() : null,
  };
}

/** The part of `navigator.mediaSession` used here. */
export interface MediaSessionLike {
  metadata: unknown;
  playbackState?: string;
  setActionHandler(action: string, handler: ((details: MediaActionDetails) => void) | null): void;
  setPositionState?(state?: PositionState): void;
}

/** The page's media session, when the web view has one. */
export function pageMediaSession(): MediaSessionLike | undefined {
  if (typeof navigator === "undefined") return undefined;
  return (navigator as Navigator & { mediaSession?: MediaSessionLike }).mediaSession;
}

/** Sets (or clears) the metadata; `make` builds the web view's MediaMetadata object. */
export function setSessionMetadata(
  session: MediaSessionLike | undefined,
  fields: MediaMetadataFields | undefined,
  make: (fields: MediaMetadataFields) => unknown = (f) => new MediaMetadata(f),
): void {
  if (!session) return;
  try {
    session.metadata = fields ? make(fields) : null;
  } catch {
    // An artwork address the web view refuses must not stop the title from showing.
    if (fields) session.metadata = make({ ...fields, artwork: [] });
  }
}

/** Hands every action's handler to the session (null removes it). An action the web view lacks is skipped. */
export function setSessionActions(session: MediaSessionLike | undefined, controls: MediaControls | undefined): void {
  if (!session) return;
  const handlers = controls ? mediaActionHandlers(controls) : undefined;
  for (const action of MEDIA_ACTIONS) {
    try {
      session.setActionHandler(action, handlers?.[action] ?? null);
    } catch {
      // not supported by this web view
    }
  }
}

export function setSessionPosition(session: MediaSessionLike | undefined, state: PositionState | undefined): void {
  if (!session?.setPositionState) return;
  try {
    session.setPositionState(state);
  } catch {
    // a state the web view rejects: the panel keeps the last one
  }
}

// ---- The app's own player in the desktop's media controls (through the host) ----

/** What the host publishes as the app's player (times in seconds). */
export interface DesktopMediaState {
  playing: boolean;
  title: string;
  artist: string;
  album: string;
  /** The poster when it is an http(s) address, else "". */
  art_url: string;
  /** 0 while not known. */
  length: number;
  position: number;
  rate: number;
  can_next: boolean;
  can_previous: boolean;
  can_seek: boolean;
  /** The position jumped (a seek). */
  seeked?: boolean;
}

const webAddress = /^https?:\/\/[^/]/i;

/** The state to publish, or undefined while nothing is named (the host then drops the player). */
export function desktopMediaStateFor(
  fields: MediaMetadataFields | undefined,
  p: { paused: boolean; duration: number; position: number; rate: number; canNext: boolean; canPrevious: boolean },
): DesktopMediaState | undefined {
  if (!fields) return undefined;
  const length = Number.isFinite(p.duration) && p.duration > 0 ? p.duration : 0;
  const position = Number.isFinite(p.position) ? Math.max(0, length > 0 ? Math.min(length, p.position) : p.position) : 0;
  const art = fields.artwork[0]?.src ?? "";
  return {
    playing: !p.paused,
    title: fields.title,
    artist: fields.artist,
    album: fields.album,
    art_url: webAddress.test(art) ? art : "",
    length,
    position,
    rate: Number.isFinite(p.rate) && p.rate > 0 && p.rate <= 16 ? p.rate : 1,
    can_next: p.canNext,
    can_previous: p.canPrevious,
    can_seek: length > 0,
  };
}

/**
 * Hands a request of the desktop (`{action, offset?, position?}`, seconds) to
 * the same handlers as the media session's actions. Stop pauses: the player
 * stays open. Anything malformed does nothing.
 */
export function routeDesktopRequest(
  request: unknown,
  handlers: Record<MediaAction, ((d: MediaActionDetails) => void) | null>,
  toggle: () => void,
): void {
  if (typeof request !== "object" || request === null) return;
  const r = request as { action?: unknown; offset?: unknown; position?: unknown };
  const seconds = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  switch (r.action) {
    case "play":
      return handlers.play?.({});
    case "pause":
    case "stop":
      return handlers.pause?.({});
    case "playpause":
      return toggle();
    case "next":
      return handlers.nexttrack?.({});
    case "previous":
      return handlers.previoustrack?.({});
    case "seek": {
      const offset = seconds(r.offset);
      if (offset === undefined || offset === 0) return;
      return offset > 0 ? handlers.seekforward?.({ seekOffset: offset }) : handlers.seekbackward?.({ seekOffset: -offset });
    }
    case "setposition": {
      const at = seconds(r.position);
      if (at !== undefined) handlers.seekto?.({ seekTime: at });
      return;
    }
  }
}
