// Connects one opening of the player screen to the desktop's media controls
// (media keys, media panels, headsets): what plays, where it is, and the
// actions they send, through the same paths as the screen's own buttons.
import { createEffect, onCleanup, untrack } from "solid-js";
import { currentEpisode, currentEpisodes, currentTranslation } from "../core/state";
import type { Engine } from "./engine";
import {
  findPreviousEpisode,
  mediaMetadataFor,
  pageMediaSession,
  positionStateFor,
  setSessionActions,
  setSessionMetadata,
  setSessionPosition,
  type MediaSessionLike,
} from "./mediaSession";
import type { PlaybackSession } from "./session";

export function connectMediaControls(p: {
  engine: Pick<Engine, "position" | "duration" | "paused" | "seekTo">;
  session: Pick<PlaybackSession, "choice" | "nextEpisode" | "playNext" | "choose" | "speed">;
  video: HTMLMediaElement;
  play(): void;
  pause(): void;
  mediaSession?: MediaSessionLike;
}): void {
  const ms = p.mediaSession ?? pageMediaSession();
  if (!ms) return;
  const { engine, session } = p;

  createEffect(() => {
    const c = session.choice();
    setSessionMetadata(
      ms,
      c &&
        mediaMetadataFor({
          titleName: c.title.titles?.russian,
          episodeNumber: c.episode.number,
          translation: c.translation.title,
          poster: c.title.poster,
        }),
    );
  });

  createEffect(() => {
    const next = session.nextEpisode();
    const previous = findPreviousEpisode(currentEpisode(), currentEpisodes(), currentTranslation()?.title);
    setSessionActions(ms, {
      play: p.play,
      pause: p.pause,
      position: () => untrack(engine.position),
      duration: () => untrack(engine.duration),
      seekTo: engine.seekTo,
      previous: previous ? () => session.choose(previous) : undefined,
      next: next ? () => session.playNext(next) : undefined,
    });
  });

  // The position is extrapolated from the rate by the session: it is told
  // anew only when the length, the rate, the pause state or the place change.
  const tellPosition = () =>
    setSessionPosition(ms, positionStateFor(untrack(engine.duration), untrack(engine.position), untrack(session.speed)));
  createEffect(() => {
    engine.duration();
    session.speed();
    const paused = engine.paused();
    ms.playbackState = paused ? "paused" : "playing";
    tellPosition();
  });
  p.video.addEventListener("seeked", tellPosition);

  onCleanup(() => {
    p.video.removeEventListener("seeked", tellPosition);
    setSessionActions(ms, undefined);
    setSessionMetadata(ms, undefined);
    setSessionPosition(ms, undefined);
    ms.playbackState = "none";
  });
}
