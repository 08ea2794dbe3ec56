// What the engine learns from its media element: the position, the length,
// pause, buffering and the end, and the viewer's wish as the media shows it.
// The handlers only report into the engine's signals and hooks; what a
// rebuild or a new stream does stays the engine's.
import { batch, type Setter, type Accessor } from "solid-js";
import { setPlayerMessage } from "../core/state";
import type { SeekPauseGuard } from "./seekPause";
import type { StuckSeekWatch } from "./stuckSeek";

export interface MediaReports {
  setPosition: Setter<number>;
  setPaused: Setter<boolean>;
  setBuffering: Setter<boolean>;
  setEnded: Setter<boolean>;
  wantsPlay: Accessor<boolean>;
  setWantsPlay: Setter<boolean>;
  /** The media knows its length. */
  reportDuration(d: number): void;
  /** A seek asked for before the media knew its length, if one waits. */
  pendingSeek(): number | undefined;
  applyPendingSeek(): void;
  /** The media may have data to start with (a held start checks). */
  readyCheck(): void;
  seekPause: SeekPauseGuard;
  seekWatch: StuckSeekWatch;
}

export interface MediaFollow {
  /** Starts following (once; a second call changes nothing). */
  listen(): void;
  unlisten(): void;
  /** Reads what the media reported before it was followed (a stream that began loading ahead). */
  catchUp(): void;
}

export function followMedia(video: HTMLVideoElement, r: MediaReports): MediaFollow {
  const onTimeUpdate = () => {
    const d = video.duration;
    batch(() => {
      if (r.pendingSeek() === undefined) r.setPosition(video.currentTime);
      if (!Number.isNaN(d)) r.reportDuration(d);
      r.setPaused(video.paused);
    });
    r.readyCheck();
  };
  const onMetadata = () => {
    if (!Number.isNaN(video.duration)) r.reportDuration(video.duration);
    r.applyPendingSeek();
    r.readyCheck();
  };
  const onPlaying = () => {
    if (!r.wantsPlay()) {
      // The media went on by itself (a pipeline that resumes after a seek or
      // a rebuild): the viewer's pause holds.
      video.pause();
      r.setBuffering(false);
      return;
    }
    batch(() => {
      r.setBuffering(false);
      r.setPaused(false);
      setPlayerMessage("");
    });
  };
  // Play and pause asked of the media itself, not through the engine (media
  // keys, the picture-in-picture window) are the viewer's wish as well. A
  // pause of a media without data is the engine emptying or rebuilding it.
  const onPlay = () => {
    if (r.seekPause.holds()) {
      video.pause();
      return;
    }
    r.setWantsPlay(true);
  };
  const onPause = () => {
    r.setPaused(true);
    if (video.readyState >= 1 /* HAVE_METADATA */) r.setWantsPlay(false);
  };
  const onEnded = () => {
    r.setWantsPlay(false);
    r.setEnded(true);
  };
  const onSeeked = () => {
    r.seekWatch.clear();
    r.seekPause.seeked();
    r.readyCheck();
  };
  const events: Array<[string, () => void]> = [
    ["timeupdate", onTimeUpdate],
    ["loadedmetadata", onMetadata],
    ["durationchange", onMetadata],
    ["waiting", () => r.setBuffering(true)],
    ["playing", onPlaying],
    ["play", onPlay],
    ["pause", onPause],
    ["ended", onEnded],
    ["seeking", r.seekWatch.seeking],
    ["seeked", onSeeked],
    ["emptied", r.seekWatch.clear],
    ["canplay", r.readyCheck],
  ];
  let listening = false;
  return {
    listen() {
      if (listening) return;
      listening = true;
      for (const [name, fn] of events) video.addEventListener(name, fn);
    },
    catchUp() {
      if (video.readyState >= 1 /* HAVE_METADATA */ && !Number.isNaN(video.duration)) r.reportDuration(video.duration);
    },
    unlisten() {
      if (!listening) return;
      listening = false;
      for (const [name, fn] of events) video.removeEventListener(name, fn);
    },
  };
}
