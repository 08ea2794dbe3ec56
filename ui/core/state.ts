// The common state: one record of the UI's shared state, created when the
// UI starts and never persisted as a whole. Every field has a reader (a
// Solid accessor; views that read it redraw on change) and one replacing
// operation.
import { batch, createSignal, type Accessor } from "solid-js";
import type { ConnectionInfo, Episode, SkipMoment, Source, Title, Translation, User } from "./api-types";

export type PageName =
  | "index"
  | "search"
  | "my"
  | "friends"
  | "profile"
  | "settings"
  | "anime"
  | "player"
  | "player-kodik"
  | "downloads"
  | "loading";

export interface WatchSave {
  animeId: number;
  episode: number;
  time: number;
  /** The episode's length as last saved, when known. */
  duration?: number;
}

/** What the next page is to show; writers use the shapes below. */
export interface PageProps {
  username?: string;
  id?: number;
  watch_save?: WatchSave;
  [key: string]: unknown;
}

export interface HomeBlock {
  title: string;
  animes: Title[];
}

function field<T>(initial: T): [Accessor<T>, (value: T) => void, () => void] {
  const [get, set] = createSignal<T>(initial);
  // Always store the value itself, never treat it as an updater function.
  const replace = (value: T) => {
    set(() => value);
  };
  return [get, replace, () => replace(initial)];
}

const [fullscreen, setFullscreen, resetFullscreen] = field<boolean>(false);
// Page names are plain texts here: an unknown name is allowed and shows an
// empty page frame.
const [currentPage, setCurrentPageRaw, resetCurrentPage] = field<string>("index");
const [currentPageLoading, setCurrentPageLoading, resetCurrentPageLoading] = field<string>("index");
const [pageProps, setPageProps, resetPageProps] = field<PageProps | undefined>({});
const [currentAnime, setCurrentAnime, resetCurrentAnime] = field<Title | undefined>(undefined);
const [currentEpisodes, setCurrentEpisodes, resetCurrentEpisodes] = field<Episode[] | undefined>(undefined);
const [currentEpisode, setCurrentEpisode, resetCurrentEpisode] = field<Episode | undefined>(undefined);
const [currentTranslation, setCurrentTranslation, resetCurrentTranslation] = field<Translation | undefined>(undefined);
const [currentQualities, setCurrentQualities, resetCurrentQualities] = field<Source[] | undefined>(undefined);
const [currentQuality, setCurrentQuality, resetCurrentQuality] = field<Source | undefined>(undefined);
const [skips, setSkips, resetSkips] = field<SkipMoment[] | undefined>(undefined);
const [playerMessage, setPlayerMessage, resetPlayerMessage] = field<string | undefined>(undefined);
const [homePageLists, setHomePageLists, resetHomePageLists] = field<HomeBlock[]>([]);
const [userInfo, setUserInfo, resetUserInfo] = field<User | undefined>(undefined);
const [internetInfo, setInternetInfo, resetInternetInfo] = field<ConnectionInfo | undefined>(undefined);

/** Starts the loading stage towards `name`. */
function setPage(name: string): void {
  batch(() => {
    setCurrentPageRaw("loading");
    setCurrentPageLoading(name);
  });
}

/** Shows `name` at once, without the loading stage. */
function setPage2(name: string): void {
  setCurrentPageRaw(name);
}

/** Replaces every block with the same heading, appending the new one at the end. */
function addHomeBlock(block: HomeBlock): void {
  setHomePageLists([...homePageLists().filter((b) => b.title !== block.title), block]);
}

/** Opens a title's page, which starts empty and loads the title afresh. */
function openTitlePage(id: number): void {
  batch(() => {
    setCurrentAnime(undefined);
    setPageProps({ id });
  });
  setPage("anime");
}

export {
  openTitlePage,
  fullscreen,
  setFullscreen,
  currentPage,
  currentPageLoading,
  setPage,
  setPage2,
  pageProps,
  setPageProps,
  currentAnime,
  setCurrentAnime,
  currentEpisodes,
  setCurrentEpisodes,
  currentEpisode,
  setCurrentEpisode,
  currentTranslation,
  setCurrentTranslation,
  currentQualities,
  setCurrentQualities,
  currentQuality,
  setCurrentQuality,
  skips,
  setSkips,
  playerMessage,
  setPlayerMessage,
  homePageLists,
  addHomeBlock,
  userInfo,
  setUserInfo,
  internetInfo,
  setInternetInfo,
};

/** Puts every field back to its initial value (tests). */
export function resetState(): void {
  batch(() => {
    resetFullscreen();
    resetCurrentPage();
    resetCurrentPageLoading();
    resetPageProps();
    resetCurrentAnime();
    resetCurrentEpisodes();
    resetCurrentEpisode();
    resetCurrentTranslation();
    resetCurrentQualities();
    resetCurrentQuality();
    resetSkips();
    resetPlayerMessage();
    resetHomePageLists();
    resetUserInfo();
    resetInternetInfo();
  });
}
