import { render } from "solid-js/web";
import { Root } from "./core/Root";
import { PlayerPage, pages } from "./pages";
import { HOME_BLOCKS } from "./catalog/HomePage";
import { afterFirstDrawWhenIdle } from "./core/idle";
import { readJsonFilesEarly } from "./core/storage";
import { USER_CACHE_FILE } from "./core/user";
import { startNewEpisodeWatch } from "./notifications";

// The signed-in start shows the cached user and then the home page's cached
// blocks: their files are read now, alongside the session's start-up.
readJsonFilesEarly([USER_CACHE_FILE, ...HOME_BLOCKS.map((b) => b.file)]);

const mount = document.getElementById("root");
if (!mount) throw new Error("the start document has no #root element");
render(() => <Root pages={pages} />, mount);

// The player's code is not part of the start; it is fetched and run once the
// first page has drawn and the window is idle, so the first episode does not wait for it.
afterFirstDrawWhenIdle(() => void PlayerPage.preload());
// New episodes of the library's titles are announced for the whole run.
startNewEpisodeWatch();
