// Recent searches: the last five titles opened from a card's image or from
// the search page, newest first, one entry per title, kept under the local
// preference key `search_recent`.
import { getStoredValue, setStoredValue } from "../core/storage";
import { logError } from "../core/log";

export const RECENT_SEARCHES_KEY = "search_recent";
export const MAX_RECENT_SEARCHES = 5;

export interface RecentSearch {
  anime_id: number;
  title: string;
  pic: string;
}

function isEntry(value: unknown): value is RecentSearch {
  return value !== null && typeof value === "object" && Number.isFinite(Number((value as RecentSearch).anime_id));
}

/** The stored list; an empty list when the key is absent or unreadable. */
export function loadRecentSearches(): RecentSearch[] {
  const raw = getStoredValue(RECENT_SEARCHES_KEY);
  if (raw === null || raw === "") return [];
  try {
    const value: unknown = JSON.parse(raw);
    if (!Array.isArray(value)) throw new Error("not a list");
    return value.filter(isEntry);
  } catch (error) {
    logError(`the stored value of ${RECENT_SEARCHES_KEY} is not a valid list`, error);
    return [];
  }
}

function storeRecentSearches(list: RecentSearch[]): void {
  setStoredValue(RECENT_SEARCHES_KEY, JSON.stringify(list));
}

/** Puts the title in front, dropping its older entry and anything past the fifth. */
export function addRecentSearch(animeId: number, title: string, pic: string): void {
  try {
    const id = Number(animeId);
    const list = loadRecentSearches().filter((entry) => Number(entry.anime_id) !== id);
    list.unshift({ anime_id: id, title: title ?? "", pic });
    storeRecentSearches(list.slice(0, MAX_RECENT_SEARCHES));
  } catch (error) {
    logError("recording a recent search failed", error);
  }
}

export function removeRecentSearch(animeId: number): void {
  try {
    const id = Number(animeId);
    storeRecentSearches(loadRecentSearches().filter((entry) => Number(entry.anime_id) !== id));
  } catch (error) {
    logError("removing a recent search failed", error);
  }
}
