import { createSignal, For, onMount, Show } from "solid-js";
import type { Title } from "../core/api-types";
import { LoadingMark } from "../core/LoadingMark";
import { OFFLINE_NOTICE, serviceUnreachable } from "../core/offline";
import { logError } from "../core/log";
import { addHomeBlock, homePageLists } from "../core/state";
import { loadJsonFile, saveJsonFile } from "../core/storage";
import { HOME_ACTIVITY_DETAILS, homeActivityState, updateDiscordActivity } from "../core/discord";
import { cardsPerBlock } from "./layout";
import { HOME_FILTERS } from "../core/endpoints";
import { fetchHomeBlock } from "./service";
import { mergeCachedTitles } from "./titleCache";
import { isTitleRecord, TitleGrid } from "./TitleCard";
import { createWindowWidth } from "./windowWidth";

export interface HomeBlockSource {
  heading: string;
  filter: Array<[string, string]>;
  file: string;
}

// Top to bottom; block n asks `anime/filter` with HOME_FILTERS[n] and keeps its copy in "home_<n>.json".
const HEADINGS = ["Сейчас смотрят", "Доступно в 4К", "Онгоинги", "Лучшее"];

export const HOME_BLOCKS: readonly HomeBlockSource[] = HEADINGS.map((heading, n) => ({
  heading,
  filter: HOME_FILTERS[n],
  file: `home_${n}.json`,
}));

/** The disk copy first, then the service's list; the mark stays on until the service answers. */
async function loadBlock(
  block: HomeBlockSource,
  setLoading: (on: boolean) => void,
  cacheHandled: () => void,
): Promise<void> {
  try {
    const cached = await loadJsonFile<unknown>(block.file);
    if (Array.isArray(cached)) addHomeBlock({ title: block.heading, animes: cached as Title[] });
  } catch {
    // absent or unreadable: the block waits for the service
  }
  cacheHandled();
  setLoading(true);
  let titles: Title[];
  try {
    titles = await fetchHomeBlock(block.filter);
  } catch (error) {
    logError(`loading the block "${block.heading}" failed`, error);
    return;
  }
  addHomeBlock({ title: block.heading, animes: titles });
  void saveJsonFile(block.file, titles);
  void mergeCachedTitles(titles);
  setLoading(false);
}

// Performance mark for start-up measurements: set on the first frame after
// every block's disk copy has been handled (shown, or found absent).
export const HOME_CACHED_MARK = "velmora:home-cached-drawn";

function markCachedBlocksDrawn(): void {
  const mark = () => {
    try {
      if (performance.getEntriesByName(HOME_CACHED_MARK).length === 0) performance.mark(HOME_CACHED_MARK);
    } catch {
      // marks are only a measuring aid
    }
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(mark);
  else mark();
}

function HomeBlockView(props: { block: HomeBlockSource; width: number; loading: boolean }) {
  const titles = () => (homePageLists().find((b) => b.title === props.block.heading)?.animes ?? []).filter(isTitleRecord);
  return (
    <section class="home-block" data-testid="home-block" data-block-file={props.block.file}>
      <h2 class="catalog-heading" data-testid="home-block-heading">
        <span>{props.block.heading}</span>
        <Show when={props.loading}>
          <LoadingMark />
        </Show>
      </h2>
      <TitleGrid titles={titles().slice(0, cardsPerBlock(props.width))} width={props.width} />
    </section>
  );
}

export function HomePage() {
  const width = createWindowWidth();
  const flags = HOME_BLOCKS.map(() => createSignal(false));
  onMount(() => {
    void updateDiscordActivity(HOME_ACTIVITY_DETAILS, homeActivityState());
    let waiting = HOME_BLOCKS.length;
    const cacheHandled = () => {
      if (--waiting === 0) markCachedBlocksDrawn();
    };
    HOME_BLOCKS.forEach((block, n) => void loadBlock(block, flags[n][1], cacheHandled));
  });
  return (
    <div class="page catalog-page home-page" data-page="index">
      <Show when={serviceUnreachable()}>
        <div class="home-offline-notice" data-testid="home-offline-notice">
          {OFFLINE_NOTICE}
        </div>
      </Show>
      <For each={HOME_BLOCKS}>
        {(block, n) => <HomeBlockView block={block} width={width()} loading={flags[n()][0]()} />}
      </For>
    </div>
  );
}
