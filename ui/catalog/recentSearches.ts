// Recent searches: the last five titles opened from a card's image or from
// the search page, newest first, one entry per title, kept as a preference.
import { logError } from "../core/log";
import { MAX_RECENT_SEARCHES, recentSearches, type RecentSearch } from "../core/preferences";

export { MAX_RECENT_SEARCHES, type RecentSearch };

/** The stored list; an empty list when the key is absent or unreadable. */
export function loadRecentSearches(): RecentSearch[] {
  return recentSearches.read();
}

function storeRecentSearches(list: RecentSearch[]): void {
  recentSearches.write(list);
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
