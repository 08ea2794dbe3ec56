// Answers asked for ahead of need: a press starts a request that the page it
// opens takes over once it is shown, so the loading stage and the request overlap.
import type { Episode, TitleId } from "./api-types";
import { getEpisodes } from "./endpoints";
import { currentEpisodes } from "./state";

/** How long an answer asked for ahead waits to be taken before it is dropped. */
export const PREFETCH_MAX_AGE_MS = 10_000;

export interface Prefetch<V> {
  /** Starts the request for `key` (a request already under way for it is kept). */
  start(key: string): void;
  /** The request started for `key`, once: later takes (or another key) get nothing. */
  take(key: string): Promise<V> | undefined;
}

export function createPrefetch<V>(load: (key: string) => Promise<V>, now: () => number = Date.now): Prefetch<V> {
  let held: { key: string; at: number; answer: Promise<V> } | undefined;
  return {
    start(key) {
      if (held && held.key === key && now() - held.at < PREFETCH_MAX_AGE_MS) return;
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
    take(key) {
      const h = held;
      held = undefined;
      return h && h.key === key && now() - h.at < PREFETCH_MAX_AGE_MS ? h.answer : undefined;
    },
  };
}

const episodeLists = createPrefetch<Episode[]>((id) => getEpisodes(Number(id)));

/**
 * Starts loading a title's episode list for the player about to open, unless
 * the list held for the current title is already that title's.
 */
export function prefetchEpisodes(titleId: TitleId): void {
  const held = currentEpisodes();
  if (held && held.length > 0 && Number(held[0]?.anime_id) === Number(titleId)) return;
  episodeLists.start(String(titleId));
}

/** The episode list asked for ahead for this title, else a new request. */
export function takeEpisodes(titleId: TitleId): Promise<Episode[]> {
  return episodeLists.take(String(titleId)) ?? getEpisodes(titleId);
}
