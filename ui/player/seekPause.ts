// WebKit's media element at times takes up playing again by itself when it
// was paused while a seek was under way: once its pipeline has finished the
// seek it reports playing, and the element follows with "play" and "playing"
// events that no script asked for. From such a pause until the seek has
// settled, the engine undoes a start of the media's own; this guard says when.
import { SEEK_SETTLE_MS } from "./engineTypes";

export interface SeekPauseGuard {
  /** The viewer paused while a seek was under way. */
  pausedInSeek(): void;
  /** The seek finished: the guard holds a little longer, then ends. */
  seeked(): void;
  /** Whether a start the media makes by itself is to be undone now. */
  holds(): boolean;
  /** The viewer asked to play, a new source began, or the engine ends. */
  end(): void;
}

export function createSeekPauseGuard(settleMs: number = SEEK_SETTLE_MS): SeekPauseGuard {
  let holding = false;
  let settle: ReturnType<typeof setTimeout> | undefined;
  const end = () => {
    clearTimeout(settle);
    settle = undefined;
    holding = false;
  };
  return {
    pausedInSeek() {
      clearTimeout(settle);
      settle = undefined;
      holding = true;
    },
    seeked() {
      if (holding && settle === undefined) settle = setTimeout(end, settleMs);
    },
    holds: () => holding,
    end,
  };
}
