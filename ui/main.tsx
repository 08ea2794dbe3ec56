import { render } from "solid-js/web";
import { Root } from "./core/Root";
import { PlayerPage, pages } from "./pages";
import { HOME_BLOCKS } from "./catalog/HomePage";
import { afterFirstDrawWhenIdle } from "./core/idle";
import { readJsonFilesEarly } from "./core/storage";
import { USER_CACHE_FILE } from "./core/user";
import { startNewEpisodeWatch } from "./notifications";
import { config } from "./core/host";
import { currentPage, currentPageLoading } from "./core/state";
import { isPlayerPage } from "./core/warmup";
import { startMediaWarmup } from "./core/mediaWarmup";

// The signed-in start shows the cached user and then the home page's cached
// blocks: their files are read now, alongside the session's start-up.
readJsonFilesEarly([USER_CACHE_FILE, ...HOME_BLOCKS.map((b) => b.file)]);

const mount = document.getElementById("root");
if (!mount) throw new Error("the start document has no #root element");
render(() => <Root pages={pages} />, mount);

// The player's code is not part of the start; it is fetched and run once the
// first page has drawn and the window is idle, so the first episode does not wait for it.
const playerCodeLoaded = new Promise<void>((loaded) => afterFirstDrawWhenIdle(() => void PlayerPage.preload().then(loaded)));
// Then, at the next idle moment, the media pipeline is set up once by a short
// silent playback that nobody sees, unless a player has opened by then.
startMediaWarmup({
  enabled: config().mediaWarmup !== false,
  playerActive: () => isPlayerPage(currentPage(), currentPageLoading()),
  whenIdle: (task) => void playerCodeLoaded.then(() => afterFirstDrawWhenIdle(task)),
});
// New episodes of the library's titles are announced for the whole run.
startNewEpisodeWatch();
