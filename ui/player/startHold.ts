// A new stream is not asked to play before it can show its start. Streams
// often begin a few hundredths of a second after 0 (the audio's encoder
// delay), so the media, standing at 0, never has data at its position; hls.js
// then jumps that gap with a seek, which WebKit's media pipeline, still
// setting itself up for playing, at times never finishes. So the media is
// held paused while the first data arrives, put at the start of that data,
// and played once it reports data to go on with. The pipeline at times loses
// even that seek while it is still setting itself up; asked again a moment
// later, it finishes it, well before the stalled-seek watchdog would rebuild it.
import { logError, logInfo } from "../core/log";
import { START_GAP_MAX_S, START_SEEK_AGAIN_MS, START_SEEK_TRIES, STUCK_SEEK_MS } from "./engineTypes";

export interface StartHold {
  /** A new stream was given to the media: playing waits until it can show its start. */
  begin(): void;
  /** Whether a start is held now (the engine then does not play). */
  holds(): boolean;
  /** The first data of the stream is buffered: a start still held after a while goes on as it is. */
  dataArrived(): void;
  /** After more data: puts the media, standing just before the first data, at its start. */
  jumpGap(seekAskedFor: boolean): void;
  /** On the media's events: the held start goes on once the media has data at its position. */
  readyCheck(): void;
  /** The hold ends without going on (another stream, a stop, the engine's end, a start at a position). */
  end(): void;
}

/** `goOn` is called when a held start may go on: it plays or not, as the viewer wishes. */
export function createStartHold(video: HTMLVideoElement, goOn: () => void): StartHold {
  let holding = false;
  /** Lets a start go on anyway when the media never reports data at its position. */
  let giveUpTimer: ReturnType<typeof setTimeout> | undefined;
  /** Asks again for the start's seek while the pipeline has not finished it. */
  let seekTimer: ReturnType<typeof setTimeout> | undefined;

  function end(): void {
    clearTimeout(giveUpTimer);
    clearTimeout(seekTimer);
    giveUpTimer = seekTimer = undefined;
    holding = false;
  }

  function seekStart(start: number, tries: number): void {
    try {
      video.currentTime = start;
    } catch (err) {
      logError("seeking failed", err);
      return;
    }
    clearTimeout(seekTimer);
    seekTimer = setTimeout(() => {
      seekTimer = undefined;
      if (!holding || !video.seeking || Math.abs(video.currentTime - start) > 0.01 || tries <= 1) return;
      logInfo("the start's seek is asked for again", `at ${start}`);
      seekStart(start, tries - 1);
    }, START_SEEK_AGAIN_MS);
  }

  return {
    begin() {
      end();
      holding = true;
    },
    holds: () => holding,
    dataArrived() {
      if (!holding) return;
      clearTimeout(giveUpTimer);
      const giveUp = () => {
        giveUpTimer = undefined;
        if (!holding) return;
        // A seek under way is the stalled-seek watchdog's to judge.
        if (video.seeking) {
          giveUpTimer = setTimeout(giveUp, STUCK_SEEK_MS);
          return;
        }
        logInfo("the media showed no data at its start", `at ${video.currentTime}`);
        end();
        goOn();
      };
      giveUpTimer = setTimeout(giveUp, STUCK_SEEK_MS);
    },
    jumpGap(seekAskedFor) {
      // Done while the media is paused, this seek is one the pipeline finishes;
      // a start position asked for is left alone.
      if (!holding || video.seeking || seekAskedFor) return;
      const ranges = video.buffered;
      if (!ranges || ranges.length === 0) return;
      const start = ranges.start(0);
      const gap = start - video.currentTime;
      if (gap > 0 && gap <= START_GAP_MAX_S) seekStart(start, START_SEEK_TRIES);
    },
    readyCheck() {
      if (!holding || video.seeking || video.readyState < 3 /* HAVE_FUTURE_DATA */) return;
      end();
      goOn();
    },
    end,
  };
}
