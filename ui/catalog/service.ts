// The catalogue's requests, through the foundation's service client. Every
// answer the pages read as a list is checked to be one, so a malformed answer
// counts as a failed request.
import type { Episode, SaveRecord, Title, TitleId } from "../core/api-types";
import { getAnimeByIds, getAnimeFilter, getEpisodes, getRecentlyWatched, getSaves, searchAnime } from "../core/endpoints";

function list<T>(value: unknown, what: string): T[] {
  if (!Array.isArray(value)) throw new Error(`${what}: the answer is not a list`);
  return value as T[];
}

export async function fetchHomeBlock(filter: Array<[string, string]>): Promise<Title[]> {
  return list<Title>(await getAnimeFilter(filter), "anime/filter");
}

/** `anime/ids` for the given ids, in the service's order. */
export async function fetchTitlesByIds(ids: readonly (number | string)[]): Promise<Title[]> {
  return list<Title>(await getAnimeByIds(ids as TitleId[]), "anime/ids");
}

/** The title's episodes; entries that are not records are dropped. */
export async function fetchEpisodes(animeId: number | string): Promise<Episode[]> {
  return list<unknown>(await getEpisodes(animeId as TitleId), "episodes/anime").filter(
    (episode): episode is Episode => episode !== null && typeof episode === "object" && !Array.isArray(episode),
  );
}

/**
 * The title's latest save: the first entry of the answer that is not empty.
 * An entry without its episode record, or whose episode has no number, can't
 * be resumed and counts as none.
 */
export async function fetchLatestSave(animeId: number | string): Promise<SaveRecord | undefined> {
  const saves = list<SaveRecord | null>(await getSaves(animeId as TitleId), "episodes/saves/anime");
  const latest = saves.find((save): save is SaveRecord => !!save && typeof save === "object" && Object.keys(save).length > 0);
  const episode: unknown = latest?.episode;
  if (episode === null || typeof episode !== "object") return undefined;
  const number: unknown = (episode as { number?: unknown }).number;
  return typeof number === "number" && Number.isFinite(number) ? latest : undefined;
}

export async function fetchRecentlyWatchedIds(): Promise<(number | string)[]> {
  return list<number | string>(await getRecentlyWatched(), "episodes/saves/recently");
}

export async function searchTitles(keyword: string): Promise<Title[]> {
  return list<Title>(await searchAnime(keyword), "anime/search");
}
