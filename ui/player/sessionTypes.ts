// The playback session's surface: what it needs of the engine and the
// service, and what it offers the screen and other parts of the player (see
// session.ts for the order of a new choice).
import type { Accessor } from "solid-js";
import type { Episode, SkipMoment, Source, Title, Translation } from "../core/api-types";
import { updateDiscordActivity } from "../core/discord";
import { getSkips } from "../core/endpoints";
import { downloadEpisode, listDownloads, offlineEpisodes } from "../core/offline";
import { takeEpisodes, takeSources } from "../core/prefetch";
import type { Engine } from "./engine";
import type { PanelView } from "./panelView";
import { saveTick, type Progress } from "./progress";
import type { SkipPrompt } from "./skips";
import { playableSources } from "./sources";

/** What the session needs of the stream engine. */
export type PlaybackEngine = Pick<
  Engine,
  "position" | "duration" | "paused" | "buffering" | "ended" | "startSource" | "changeSource" | "stop" | "seekTo" | "setSpeed"
>;

/** What the session asks of the service; tests hand in a stand-in. */
export interface PlaybackService {
  episodes(titleId: number): Promise<Episode[]>;
  sources(titleId: number, episode: number, translation: string): Promise<Source[]>;
  skips(titleId: number, episode: number): Promise<SkipMoment[]>;
  save(progress: Progress): Promise<void> | void;
  activity(details: string, state: string): Promise<void>;
  /** Starts the download of an episode (the next one, once one is watched past its middle). */
  download?(title: Title, episode: Episode): Promise<unknown>;
}

export const liveService: PlaybackService = {
  // Without the service, the episodes on disk.
  episodes: (id) =>
    // The press that opened the player has usually asked for the list already.
    takeEpisodes(id).catch(async (err) => {
      const local = offlineEpisodes((await listDownloads()).items, id);
      if (local.length === 0) throw err;
      return local;
    }),
  // A finished download is preferred to the service's streams. The press
  // that opened the player has usually asked for the first choice's already.
  sources: (id, n, t) => takeSources(id, n, t) ?? playableSources(id, n, t),
  download: downloadEpisode,
  skips: (id, n) => getSkips(id, n),
  save: saveTick,
  activity: updateDiscordActivity,
};

export interface Choice {
  title: Title;
  episode: Episode;
  translation: Translation;
}

export interface PlaybackSession {
  /** Loads the episode list when needed and picks the episode and translation. */
  open(): Promise<void>;
  /** True after the episode list failed to load, until `open` is tried again. */
  listFailed: Accessor<boolean>;
  /** The one way to a new choice: an episode, with the translation kept unless given. */
  choose(episode: Episode, translation?: Translation): void;
  /** The choice that plays: the one last started. */
  choice: Accessor<Choice | undefined>;
  /** The episode after the current one in the same translation. */
  nextEpisode: Accessor<Episode | undefined>;
  /** The next episode the end-of-episode countdown is about to start. */
  nextPending: Accessor<Episode | undefined>;
  /** Moves on to the next episode now. */
  playNext(episode?: Episode): void;
  cancelNextEpisode(): void;
  /** Sends the current position of the playing choice (when above 0). */
  saveNow(): Promise<void>;
  /** Sends the position unless it is 0 or already stored; every way out calls it. */
  finalSave(): Promise<void>;
  /** Offered from the start of the episode's ending moment: the next episode. */
  nextOffer: Accessor<Episode | undefined>;
  /** Whether a stream has started; the controls fade from then on. */
  started: Accessor<boolean>;
  panelView: Accessor<PanelView>;
  setPanelView(view: PanelView): void;
  /** The playback speed; kept across episodes and runs. */
  speed: Accessor<number>;
  setSpeed(speed: number): void;
  /** Whether the media moves: playing, not buffering, with a known position and length. */
  playing: Accessor<boolean>;
  prompt: SkipPrompt;
  /** Ends the opening: timers stop, nothing late changes anything. */
  dispose(): void;
}

/** A choice's identity: what is saved and resolved for it. */
export function choiceKey(titleId: unknown, episodeNumber: unknown, translationTitle: unknown): string {
  return [Number(titleId), Number(episodeNumber), String(translationTitle ?? "")].join("\u0000");
}

