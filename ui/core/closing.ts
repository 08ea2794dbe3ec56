// The window's last moment: when it is asked to close, the host tells the
// page and gives it a short, bounded time (about a second) to finish what
// must not be lost, such as the player's final progress save. The page says
// when it is done; a page that never answers does not hold the window.
import { invoke, listen } from "./host";
import { logError } from "./log";

export const CLOSE_REQUESTED_EVENT = "window://close-requested";

type ClosingWork = () => Promise<void> | void;
const work = new Set<ClosingWork>();

/** Adds work to finish before the window closes; returns its removal. */
export function onWindowClosing(fn: ClosingWork): () => void {
  work.add(fn);
  return () => work.delete(fn);
}

/** Runs the closing work and tells the host the window may go. */
export async function finishBeforeClose(): Promise<void> {
  await Promise.allSettled(
    [...work].map(async (fn) => {
      try {
        await fn();
      } catch (err) {
        logError("work before closing the window failed", err);
      }
    }),
  );
  await invoke("window_close_ready").catch((err) => logError("telling the host the page is done failed", err));
}

/** Listens for the host's close request for the whole run; returns the unlisten function. */
export function listenForClose(): () => void {
  return listen(CLOSE_REQUESTED_EVENT, () => void finishBeforeClose());
}
