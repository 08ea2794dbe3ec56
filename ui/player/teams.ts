// The preferred translation teams: wherever translations are listed, these
// come first, in this order; the rest keep the order they came in.
import type { Translation } from "../core/api-types";
import { config } from "../core/host";

export const PREFERRED_TEAMS: readonly string[] = [
  "Studio Band",
  "ТО Дубляжная",
  "AniDUB",
  "Dream Cast",
  "SHIZA Project",
  "OnWave",
  "AniStar",
  "AnimeVost",
];

/** Rank on the preferred list (0 = the secondary source's team), or -1. */
export function teamRank(title: unknown, secondarySource: string = config().secondarySource): number {
  if (typeof title !== "string") return -1;
  if (secondarySource !== "" && title.toLowerCase() === secondarySource.toLowerCase()) return 0;
  const i = PREFERRED_TEAMS.indexOf(title);
  return i < 0 ? -1 : i + 1;
}

/** The items ordered by their translation's rank on the preferred list; a
 * stable sort, so items off the list keep their order after those on it. */
export function orderByTeams<T>(items: readonly T[], titleOf: (item: T) => unknown, secondarySource?: string): T[] {
  const ranked = items.map((item, index) => {
    const rank = teamRank(titleOf(item), secondarySource);
    return { item, index, rank: rank < 0 ? Number.MAX_SAFE_INTEGER : rank };
  });
  ranked.sort((a, b) => a.rank - b.rank || a.index - b.index);
  return ranked.map((r) => r.item);
}

export function orderTranslations(translations: readonly Translation[], secondarySource?: string): Translation[] {
  return orderByTeams(translations, (t) => t?.title, secondarySource);
}
