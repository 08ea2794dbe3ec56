// Work that may wait until the window has drawn and has nothing else to do.

/** What `afterFirstDrawWhenIdle` needs of the window; tests hand in a stand-in. */
export interface IdleScheduler {
  requestAnimationFrame?(cb: () => void): unknown;
  requestIdleCallback?(cb: () => void, options?: { timeout: number }): unknown;
  setTimeout(cb: () => void, ms: number): unknown;
}

/** The longest an idle task waits for a quiet moment. */
export const IDLE_TIMEOUT_MS = 2000;
/** Without idle callbacks: the pause after the first draw before the task runs. */
export const IDLE_FALLBACK_MS = 300;
/** A window that never draws (hidden at start) still runs the task after this long. */
export const DRAW_FALLBACK_MS = 1000;

/**
 * Runs `task` once: after the next drawn frame, at the first idle moment (or
 * shortly after, where the engine has no idle callbacks).
 */
export function afterFirstDrawWhenIdle(task: () => void, win: IdleScheduler = window): void {
  let scheduled = false;
  const whenIdle = () => {
    if (scheduled) return;
    scheduled = true;
    if (typeof win.requestIdleCallback === "function") win.requestIdleCallback(() => task(), { timeout: IDLE_TIMEOUT_MS });
    else win.setTimeout(task, IDLE_FALLBACK_MS);
  };
  // The frame callback runs before the frame is drawn; the timeout after it runs once it is.
  if (typeof win.requestAnimationFrame === "function") win.requestAnimationFrame(() => win.setTimeout(whenIdle, 0));
  win.setTimeout(whenIdle, DRAW_FALLBACK_MS);
}
