import { createSignal, onCleanup, onMount, Show } from "solid-js";
import type { Title } from "../core/api-types";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { fetchRecentlyWatchedIds, fetchTitlesByIds } from "./service";
import { TitleGrid } from "./TitleCard";
import { createWindowWidth } from "./windowWidth";

export const LIBRARY_LIMIT = 15;

export function LibraryPage() {
  const width = createWindowWidth();
  const [titles, setTitles] = createSignal<Title[]>([]);
  const [loading, setLoading] = createSignal(false);
  let open = true;
  onCleanup(() => (open = false));

  onMount(async () => {
    setLoading(true);
    try {
      const ids = (await fetchRecentlyWatchedIds()).slice(0, LIBRARY_LIMIT);
      // Nothing watched yet: the heading stands alone.
      const list = ids.length > 0 ? await fetchTitlesByIds(ids) : [];
      if (open) setTitles(list);
    } catch (error) {
      logError("loading the library failed", error);
    } finally {
      if (open) setLoading(false);
    }
  });

  return (
    <div class="page catalog-page library-page" data-page="my">
      <h2 class="catalog-heading" data-testid="library-heading">
        <span>Недавно смотрели</span>
        <Show when={loading()}>
          <LoadingMark size={28} />
        </Show>
      </h2>
      <TitleGrid titles={titles()} width={width()} testid="library-grid" />
    </div>
  );
}
