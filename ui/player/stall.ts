// Playback that stalled for good: not paused, yet the position has not moved
// for a minute (a fatal error, a stream that stopped coming). The screen then
// lets the display sleep again.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";

export const STALL_MS = 60_000;

/** Call inside a component or root: the timer ends with its owner. */
export function createStallWatch(position: Accessor<number>, paused: Accessor<boolean>, ms = STALL_MS): Accessor<boolean> {
  const [stalled, setStalled] = createSignal(false);
  // The position moves several times a second: a move only notes its time,
  // and one timer looks again when the minute since the last move is up.
  let lastMove = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const check = () => {
    const left = lastMove + ms - Date.now();
    if (left > 0) timer = setTimeout(check, left);
    else {
      timer = undefined;
      setStalled(true);
    }
  };
  createEffect(
    on([position, paused], ([, isPaused]) => {
      lastMove = Date.now();
      setStalled(false);
      if (isPaused) {
        clearTimeout(timer);
        timer = undefined;
      } else if (timer === undefined) timer = setTimeout(check, ms);
    }),
  );
  onCleanup(() => clearTimeout(timer));
  return stalled;
}
