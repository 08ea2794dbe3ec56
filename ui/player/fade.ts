// The controls fade. The value is 10 after any activity, and the controls
// stay fully visible until it would have dropped to 1 (2.25 s), then fade out
// over 0.25 s; while paused it stays at 10. Instead of lowering a number
// every 10 ms, the value is derived from the time of the last activity, with
// one timer armed for its next change and the fade itself a CSS transition.
import { createEffect, createSignal, onCleanup, type Accessor } from "solid-js";

export const FADE_FULL = 10;
/** Between 2.25 s and 2.5 s: above 0 but on its way out (opacity below 1). */
export const FADE_FADING = 0.5;
export const FADE_GONE = 0;
export const VISIBLE_MS = 2250;
export const FADE_MS = 250;

export interface ControlsFade {
  /** 10 (shown), 0.5 (fading out) or 0 (gone: the pointer hides). */
  value: Accessor<number>;
  /** Activity: the value goes back to 10. */
  wake(): void;
}

/** Call inside a component: the timer ends with its owner. */
export function createControlsFade(
  paused: Accessor<boolean>,
  started: Accessor<boolean>,
  now: () => number = () => Date.now(),
): ControlsFade {
  const [value, setValue] = createSignal(FADE_FULL);
  let lastActivity = now();
  let timer: ReturnType<typeof setTimeout> | undefined;

  const clear = () => {
    clearTimeout(timer);
    timer = undefined;
  };

  // Sets the value the elapsed time calls for and arms the timer for its next change.
  const settle = () => {
    clear();
    if (!started() || paused()) {
      setValue(FADE_FULL);
      return;
    }
    const elapsed = now() - lastActivity;
    if (elapsed < VISIBLE_MS) {
      setValue(FADE_FULL);
      timer = setTimeout(settle, VISIBLE_MS - elapsed);
    } else if (elapsed < VISIBLE_MS + FADE_MS) {
      setValue(FADE_FADING);
      timer = setTimeout(settle, VISIBLE_MS + FADE_MS - elapsed);
    } else {
      setValue(FADE_GONE);
    }
  };

  createEffect(() => {
    paused();
    started();
    lastActivity = now();
    settle();
  });
  onCleanup(clear);

  return {
    value,
    wake() {
      lastActivity = now();
      // While fully shown the armed timer re-checks the time itself.
      if (value() !== FADE_FULL || timer === undefined) settle();
    },
  };
}
