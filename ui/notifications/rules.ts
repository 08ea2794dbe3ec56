// What a check of the library's titles announces: the highest episode seen
// per title, whether it has the user's translation, and the texts of the
// notifications. No timers, requests or files here.
import type { Episode } from "../core/api-types";

/** What is remembered of one title between checks. */
export interface SeenTitle {
  /** The highest episode number seen. */
  episode: number;
  /** The user's translation for the title when it was seen ("" for none). */
  translation: string;
  /** Whether that episode has that translation. */
  hasTranslation: boolean;
  /** The highest episode announced, 0 before any. */
  announced: number;
}

export interface Announcement {
  animeId: number;
  episode: number;
  /** The user's translation when the episode has it. */
  translation?: string;
}

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** A remembered entry read back from the file, or undefined when it is not one. */
export function readSeenTitle(value: unknown): SeenTitle | undefined {
  if (!isRecord(value)) return undefined;
  const episode = value.episode;
  if (typeof episode !== "number" || !Number.isFinite(episode)) return undefined;
  return {
    episode,
    translation: typeof value.translation === "string" ? value.translation : "",
    hasTranslation: value.hasTranslation === true,
    announced: typeof value.announced === "number" && Number.isFinite(value.announced) ? value.announced : 0,
  };
}

/** The highest-numbered episode of a list, or undefined for a list without one. */
function highestEpisode(episodes: readonly Episode[]): Episode | undefined {
  let best: Episode | undefined;
  for (const e of episodes) {
    if (!isRecord(e) || typeof e.number !== "number" || !Number.isFinite(e.number)) continue;
    if (!best || e.number > best.number) best = e;
  }
  return best;
}

function hasTranslation(episode: Episode, translation: string): boolean {
  if (translation === "" || !Array.isArray(episode.translations)) return false;
  return episode.translations.some((t) => isRecord(t) && isRecord(t.translation) && t.translation.title === translation);
}

/**
 * One title's check: what to remember and what to announce. A title seen
 * for the first time is only remembered. A higher episode is announced
 * (with the user's translation when it has it); the user's translation
 * arriving later for an episode already announced is announced once more.
 */
export function checkTitle(
  animeId: number,
  seen: SeenTitle | undefined,
  episodes: readonly Episode[],
  translation: string,
): { seen: SeenTitle | undefined; announce?: Announcement } {
  const top = highestEpisode(episodes);
  if (!top) return { seen };
  const has = hasTranslation(top, translation);
  const next: SeenTitle = { episode: top.number, translation, hasTranslation: has, announced: seen?.announced ?? 0 };
  if (!seen) return { seen: next };
  const withTranslation = (n: number): Announcement => ({ animeId, episode: n, ...(has ? { translation } : {}) });
  if (top.number > seen.episode) {
    next.announced = top.number;
    return { seen: next, announce: withTranslation(top.number) };
  }
  if (top.number < seen.episode) return { seen }; // episodes taken away: the highest seen stays
  const arrived = has && seen.announced === top.number && !(seen.hasTranslation && seen.translation === translation);
  return arrived ? { seen: next, announce: withTranslation(top.number) } : { seen: next };
}

/** Russian plural of "тайтл" after a count: 1 тайтл, 2–4 тайтла, 5–20 тайтлов, 21 тайтл… */
export function titlesWord(count: number): string {
  const n = Math.abs(Math.trunc(count));
  const last = n % 10;
  const lastTwo = n % 100;
  if (last === 1 && lastTwo !== 11) return "тайтл";
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return "тайтла";
  return "тайтлов";
}

export interface NoticeText {
  id: string;
  title: string;
  body: string;
  animeId: number;
}

/** Announcements of one check at most this many are shown one by one; more become one. */
export const MAX_SINGLE_NOTICES = 3;

/** The notifications for one check's announcements; `names` gives a title's Russian name. */
export function noticesFor(announcements: readonly Announcement[], names: ReadonlyMap<number, string>): NoticeText[] {
  if (announcements.length > MAX_SINGLE_NOTICES) {
    const k = announcements.length;
    return [{ id: "new-episodes", title: `Вышли новые серии: ${k} ${titlesWord(k)}`, body: "", animeId: 0 }];
  }
  return announcements.map((a) => ({
    id: `new-episode-${a.animeId}`,
    title: `Вышла ${a.episode} серия «${names.get(a.animeId) ?? ""}»`,
    body: a.translation ? `Озвучка: ${a.translation}` : "",
    animeId: a.animeId,
  }));
}
