import { createSignal, For, onCleanup, onMount, Show } from "solid-js";
import type { Title } from "../core/api-types";
import { Icon } from "../core/Icon";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { setCurrentAnime, setPage, setPageProps } from "../core/state";
import { createDelayedSearch } from "../core/delayedSearch";
import { addRecentSearch, loadRecentSearches, removeRecentSearch, type RecentSearch } from "./recentSearches";
import { searchTitles } from "./service";
import { mergeCachedTitles } from "./titleCache";
import { TitleGrid } from "./TitleCard";
import { createWindowWidth } from "./windowWidth";

export function searchHeading(query: string): string {
  return query === "" ? "Начните писать" : `Поиск "${query}":`;
}

export function SearchPage() {
  const width = createWindowWidth();
  const [query, setQuery] = createSignal("");
  const [results, setResults] = createSignal<Title[]>([]);
  const [searching, setSearching] = createSignal(false);
  const [recents, setRecents] = createSignal<RecentSearch[]>(loadRecentSearches());
  let field: HTMLInputElement | undefined;

  const search = createDelayedSearch<Title[]>({
    search: searchTitles,
    onResult: (titles) => {
      setResults(titles);
      void mergeCachedTitles(titles);
    },
    onSearching: setSearching,
    onError: (error) => logError("search failed", error),
  });
  onCleanup(() => search.dispose());
  onMount(() => field?.focus());

  const openRecent = (entry: RecentSearch) => {
    setCurrentAnime(undefined);
    setPageProps({ id: Number(entry.anime_id) });
    setPage("anime");
    addRecentSearch(Number(entry.anime_id), entry.title ?? "", entry.pic);
  };

  const removeRecent = (entry: RecentSearch) => {
    removeRecentSearch(Number(entry.anime_id));
    setRecents((list) => list.filter((e) => Number(e.anime_id) !== Number(entry.anime_id)));
  };

  return (
    <div class="page catalog-page search-page" data-page="search">
      <input
        ref={field}
        class="search-input"
        data-testid="search-input"
        aria-label="Поиск аниме"
        type="text"
        spellcheck={false}
        autocomplete="off"
        value={query()}
        onInput={(event) => {
          const text = event.currentTarget.value;
          setQuery(text);
          search.input(text);
        }}
      />
      <h2 class="catalog-heading" data-testid="search-heading">
        <span>{searchHeading(query())}</span>
        <Show when={searching()}>
          <LoadingMark size={28} />
        </Show>
      </h2>
      <Show
        when={query() !== ""}
        fallback={
          <div class="search-recents" data-testid="search-recents">
            <For each={recents()}>
              {(entry) => (
                <div class="search-recent" data-testid="search-recent" data-anime-id={String(entry.anime_id)}>
                  <img
                    class="search-recent-pic"
                    src={entry.pic}
                    alt=""
                    onClick={() => openRecent(entry)}
                  />
                  <span class="search-recent-title" role="button" tabIndex={0} onClick={() => openRecent(entry)}>
                    {entry.title ?? ""}
                  </span>
                  <button
                    class="search-recent-remove"
                    data-testid="search-recent-remove"
                    title="Удалить"
                    aria-label={`Удалить «${entry.title ?? ""}» из недавних`}
                    onClick={() => removeRecent(entry)}
                  >
                    <Icon name="close" />
                  </button>
                </div>
              )}
            </For>
          </div>
        }
      >
        <TitleGrid titles={results()} width={width()} testid="search-results" />
      </Show>
    </div>
  );
}
