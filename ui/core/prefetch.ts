// Answers asked for ahead of need: a press starts a request that the page it
// opens takes over once it is shown, so the loading stage and the request overlap.
//
// The press of an episode starts the player's whole way to its first stream:
// the episode list, then (with the choice the player itself makes, handed in
// as a hook) the chosen episode's sources in its translation, then the stream
// of the source it starts on. The player takes each answer once, and only for
// the same title, episode and translation; anything else it asks anew.
import type { Episode, Source, TitleId, Translation } from "./api-types";
import { getEpisodes } from "./endpoints";
import { currentEpisodes, type WatchSave } from "./state";

/** How long an answer asked for ahead waits to be taken before it is dropped. */
export const PREFETCH_MAX_AGE_MS = 10_000;

export interface Prefetch<V> {
  /** Starts the request for `key` (a request already under way for it is kept). */
  start(key: string): void;
  /** The request started for `key`, without taking it. */
  peek(key: string): Promise<V> | undefined;
  /** The request started for `key`, once: later takes (or another key) get nothing. */
  take(key: string): Promise<V> | undefined;
}

export function createPrefetch<V>(load: (key: string) => Promise<V>, now: () => number = () => Date.now()): Prefetch<V> {
  let held: { key: string; at: number; answer: Promise<V> } | undefined;
  const fresh = (key: string) => (held && held.key === key && now() - held.at < PREFETCH_MAX_AGE_MS ? held : undefined);
  return {
    start(key) {
      if (fresh(key)) return;
      let answer: Promise<V>;
      try {
        answer = load(key);
      } catch (err) {
        answer = Promise.reject(err);
      }
      // A failure is reported to whoever takes the answer; one never taken is dropped quietly.
      answer.catch(() => {});
      held = { key, at: now(), answer };
    },
    peek: (key) => fresh(key)?.answer,
    take(key) {
      const h = fresh(key);
      held = undefined;
      return h?.answer;
    },
  };
}

/** What the player hands over so that a press can ask what the player will. */
export interface PlaybackPrefetchHooks {
  /** The episode and translation the player opens on with this list, if it opens on one. */
  choose(titleId: number, episodes: readonly Episode[], justLoaded: boolean, watch: WatchSave | undefined):
    | { episode: Episode; translation: Translation }
    | undefined;
  /** The sources the player asks for a choice. */
  sources(titleId: number, episode: number, translation: string): Promise<Source[]>;
  /** The media element a prepared stream loads into, made at the press. */
  video?(): HTMLVideoElement;
}

/** Prepares the stream of a choice's sources (`startAt`: where it starts) into the press's element. */
export type StreamPreparer = (sources: Source[], startAt: number, video: HTMLVideoElement | undefined) => void;

let hooks: PlaybackPrefetchHooks | undefined;
let preparer: StreamPreparer | undefined;

export function setPlaybackPrefetchHooks(h: PlaybackPrefetchHooks | undefined): void {
  hooks = h;
}

/** Handed over by the player's code once it is loaded. */
export function setStreamPreparer(p: StreamPreparer | undefined): void {
  preparer = p;
}

const episodeLists = createPrefetch<Episode[]>((id) => getEpisodes(Number(id)));

const sourceKey = (titleId: unknown, episode: unknown, translation: unknown) =>
  [Number(titleId), Number(episode), String(translation ?? "")].join("\u0000");

const sourceLists = createPrefetch<Source[]>((key) => {
  const [titleId, episode, translation] = key.split("\u0000");
  if (!hooks) return Promise.reject(new Error("no source hook"));
  return hooks.sources(Number(titleId), Number(episode), translation ?? "");
});

/** Counts presses: a chain of answers goes on only while its press is the last one. */
let press = 0;

const listFits = (list: readonly Episode[] | undefined, titleId: TitleId): list is readonly Episode[] =>
  !!list && list.length > 0 && Number(list[0]?.anime_id) === Number(titleId);

/**
 * The press that opens the player on a title (with the watch position it
 * hands the player): the episode list (unless the one held is that title's),
 * the chosen episode's sources and its stream are asked for now, while the
 * loading stage shows.
 */
export function prefetchPlayback(titleId: TitleId, watch: WatchSave | undefined): void {
  const mine = ++press;
  const held = currentEpisodes();
  const kept = listFits(held, titleId);
  let list: Promise<readonly Episode[]> | undefined;
  if (kept) {
    list = Promise.resolve(held);
  } else {
    episodeLists.start(String(titleId));
    list = episodeLists.peek(String(titleId));
  }
  const h = hooks;
  if (!h || !list) return;
  const video = preparer ? h.video?.() : undefined;
  list.then(
    (episodes) => {
      if (mine !== press || !Array.isArray(episodes)) return;
      const chosen = h.choose(Number(titleId), episodes, !kept, watch);
      if (!chosen) return;
      const key = sourceKey(titleId, chosen.episode.number, chosen.translation.title);
      sourceLists.start(key);
      // Where the player starts: a resume may also move on to the next
      // episode, whose stream then is not this one (and is not taken).
      const startAt = watch && Number(watch.animeId) === Number(titleId) ? Math.max(0, Number(watch.time) || 0) : 0;
      sourceLists.peek(key)?.then(
        (sources) => {
          if (mine === press && Array.isArray(sources)) preparer?.(sources, startAt, video);
        },
        () => {},
      );
    },
    () => {},
  );
}

/** The episode list asked for ahead for this title, else a new request. */
export function takeEpisodes(titleId: TitleId): Promise<Episode[]> {
  return episodeLists.take(String(titleId)) ?? getEpisodes(titleId);
}

/**
 * The sources asked for ahead for this choice, once; undefined when none
 * were (the caller asks itself, and what a press still has under way stops).
 */
export function takeSources(titleId: number, episode: number, translation: string): Promise<Source[]> | undefined {
  const answer = sourceLists.take(sourceKey(titleId, episode, translation));
  if (!answer) press++;
  return answer;
}
