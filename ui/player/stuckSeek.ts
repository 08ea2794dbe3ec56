// WebKit's media pipeline at times never finishes a seek made right after the
// media was attached (the adaptive player's jump over the small gap at the
// start of a stream), and then stays at that point with the data buffered.
// This watch notices a seek still under way after a while with data at its
// target; the engine then rebuilds the pipeline, which goes on from the
// position (a file played directly is sought again).
import { logInfo } from "../core/log";
import { STUCK_SEEK_MS } from "./engineTypes";

export interface StuckSeekWatch {
  /** The media began a seek: watch it (a watch under way starts over). */
  seeking(): void;
  /** The seek finished, or the media was emptied. */
  clear(): void;
}

/** Whether the media holds data at `t` (within the half second a gap may be). */
export function bufferedAt(ranges: TimeRanges | undefined | null, t: number): boolean {
  for (let i = 0; i < (ranges?.length ?? 0); i++) {
    if (ranges!.start(i) <= t + 0.5 && t < ranges!.end(i)) return true;
  }
  return false;
}

export function createStuckSeekWatch(
  video: HTMLMediaElement,
  onStuck: () => void,
  released: () => boolean,
  afterMs: number = STUCK_SEEK_MS,
): StuckSeekWatch {
  let watch: ReturnType<typeof setTimeout> | undefined;
  const clear = () => {
    clearTimeout(watch);
    watch = undefined;
  };
  const seeking = () => {
    clear();
    watch = setTimeout(() => {
      watch = undefined;
      if (released() || !video.seeking) return;
      // Still waiting for data is no fault: watch on.
      if (!bufferedAt(video.buffered, video.currentTime)) return seeking();
      logInfo("a seek did not finish", `at ${video.currentTime}`);
      performance.mark("velmora:stalled-seek-rebuild");
      onStuck();
    }, afterMs);
  };
  return { seeking, clear };
}
