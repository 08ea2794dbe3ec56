// When the library is checked for new episodes: once the home page has been
// shown to a signed-in user and the app has then been idle about 10 s, and
// every 30 minutes after that, one check at a time. Signing out (or another
// user signing in) stops the checks; a check under way then changes nothing.
import { createEffect, createRoot, on } from "solid-js";
import { getAnimeByIds, getEpisodes, getRecentlyWatched } from "../core/endpoints";
import { listen, NOTIFICATION_OPEN_EVENT, showNotification } from "../core/host";
import { logError } from "../core/log";
import { currentPage, setPage, setPageProps, userInfo } from "../core/state";
import { getTitleTranslation, newEpisodeNotices } from "../core/preferences";
import { loadJsonFile, saveJsonFile } from "../core/storage";
import { runCheck, SEEN_FILE } from "./check";

export const FIRST_CHECK_DELAY_MS = 10_000;
export const CHECK_INTERVAL_MS = 30 * 60_000;
/** How long the first check waits for an idle moment after its delay. */
const IDLE_WAIT_MS = 5_000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Runs `task` when the page is next idle (at the latest after `timeout`). */
function whenIdle(task: () => void, timeout: number): () => void {
  const w = window as Window & {
    requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number;
    cancelIdleCallback?: (id: number) => void;
  };
  if (typeof w.requestIdleCallback === "function") {
    const id = w.requestIdleCallback(task, { timeout });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = setTimeout(task, 0);
  return () => clearTimeout(id);
}

/** A press on a notification: the title's page, or the library for a grouped one. */
export function openFromNotification(payload: unknown): void {
  const id = Number((payload as { anime_id?: unknown } | null)?.anime_id);
  if (Number.isInteger(id) && id > 0) {
    setPageProps({ id });
    setPage("anime");
  } else {
    setPage("my");
  }
}

/** Starts watching for new episodes for the whole run; returns the stop function. */
export function startNewEpisodeWatch(): () => void {
  let unlisten: (() => void) | undefined;
  try {
    unlisten = listen(NOTIFICATION_OPEN_EVENT, openFromNotification);
  } catch (err) {
    logError("listening for notification presses failed", err);
  }

  let generation = 0;
  let cancelTimers: Array<() => void> = [];
  let running = false;

  const stopChecks = () => {
    generation++;
    for (const cancel of cancelTimers) cancel();
    cancelTimers = [];
  };

  const check = async (username: string, gen: number) => {
    if (gen !== generation || running || !newEpisodeNotices.read()) return;
    running = true;
    const stillCurrent = () =>
      gen === generation && userInfo()?.username === username && newEpisodeNotices.read();
    try {
      await runCheck(username, {
        recentlyWatched: getRecentlyWatched,
        episodes: getEpisodes,
        titles: getAnimeByIds,
        translationOf: getTitleTranslation,
        loadSeen: () => loadJsonFile(SEEN_FILE),
        saveSeen: (value) => saveJsonFile(SEEN_FILE, value),
        show: showNotification,
        pause: sleep,
        stillCurrent,
        log: logError,
      });
    } catch (err) {
      logError("checking for new episodes failed", err);
    } finally {
      running = false;
    }
  };

  const schedule = (username: string) => {
    stopChecks();
    const gen = generation;
    const first = setTimeout(() => {
      cancelTimers.push(whenIdle(() => void check(username, gen), IDLE_WAIT_MS));
    }, FIRST_CHECK_DELAY_MS);
    const every = setInterval(() => void check(username, gen), CHECK_INTERVAL_MS);
    cancelTimers.push(
      () => clearTimeout(first),
      () => clearInterval(every),
    );
  };

  const dispose = createRoot((dispose) => {
    // The user the checks run for; the home page must have been shown to them first.
    let homeShownTo: string | undefined;
    createEffect(
      on([() => userInfo()?.username, currentPage], ([username, page]) => {
        if (typeof username !== "string" || username === "") {
          homeShownTo = undefined;
          stopChecks();
          return;
        }
        if (homeShownTo !== undefined && homeShownTo !== username) {
          homeShownTo = undefined; // another account: its own start
          stopChecks();
        }
        if (homeShownTo === undefined && page === "index") {
          homeShownTo = username;
          schedule(username);
        }
      }),
    );
    return dispose;
  });

  return () => {
    stopChecks();
    dispose();
    unlisten?.();
  };
}
