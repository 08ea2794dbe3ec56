// The catalogue's requests to the service. Paths are relative to the API
// base; every text placed in a query is percent-encoded.
import type { Episode, SaveRecord, Title } from "../core/api-types";
import { config } from "../core/host";

// Stand-in until the foundation's service client lands: a plain GET.
async function get<T>(path: string): Promise<T> {
  const response = await fetch(config().apiBase + path);
  if (!response.ok) throw new Error(`GET ${path.split("?")[0]} answered ${response.status}`);
  return (await response.json()) as T;
}

function list<T>(value: unknown, what: string): T[] {
  if (!Array.isArray(value)) throw new Error(`${what}: the answer is not a list`);
  return value as T[];
}

export async function fetchHomeBlock(query: string): Promise<Title[]> {
  return list<Title>(await get(`anime/filter?${query}`), "anime/filter");
}

/** `anime/ids` for the given ids, in the service's order. */
export async function fetchTitlesByIds(ids: readonly (number | string)[]): Promise<Title[]> {
  const joined = ids.map((id) => encodeURIComponent(String(id))).join(",");
  return list<Title>(await get(`anime/ids?ids=${joined}`), "anime/ids");
}

export async function fetchEpisodes(animeId: number | string): Promise<Episode[]> {
  return list<Episode>(await get(`episodes/anime/${encodeURIComponent(String(animeId))}`), "episodes/anime");
}

/** The title's latest save, or undefined. */
export async function fetchLatestSave(animeId: number | string): Promise<SaveRecord | undefined> {
  const saves = list<SaveRecord | null>(
    await get(`episodes/saves/anime/${encodeURIComponent(String(animeId))}?size=1`),
    "episodes/saves/anime",
  );
  return saves.find((save): save is SaveRecord => !!save && typeof save === "object" && Object.keys(save).length > 0);
}

export async function fetchRecentlyWatchedIds(): Promise<(number | string)[]> {
  return list<number | string>(await get("episodes/saves/recently"), "episodes/saves/recently");
}

export async function searchTitles(keyword: string): Promise<Title[]> {
  return list<Title>(await get(`anime/search?keyword=${encodeURIComponent(keyword)}&limit=10&page=0`), "anime/search");
}
