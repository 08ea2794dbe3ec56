// Playback that stalled for good: not paused, yet the position has not moved
// for a minute (a fatal error, a stream that stopped coming). The screen then
// lets the display sleep again.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";

export const STALL_MS = 60_000;

/** Call inside a component or root: the timer ends with its owner. */
export function createStallWatch(position: Accessor<number>, paused: Accessor<boolean>, ms = STALL_MS): Accessor<boolean> {
  const [stalled, setStalled] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  createEffect(
    on([position, paused], ([, isPaused]) => {
      clearTimeout(timer);
      setStalled(false);
      if (!isPaused) timer = setTimeout(() => setStalled(true), ms);
    }),
  );
  onCleanup(() => clearTimeout(timer));
  return stalled;
}
