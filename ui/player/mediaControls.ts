// Connects one opening of the player screen to the desktop's media controls
// (media keys, media panels, headsets): what plays, where it is, and the
// actions they send, through the same paths as the screen's own buttons.
// Two ways lead there: the page's media session (the web view's own MPRIS
// player) and the app's own player that the host publishes.
import { createEffect, createMemo, onCleanup, untrack } from "solid-js";
import { desktopMediaControls, type DesktopMediaControls } from "../core/host";
import { currentEpisode, currentEpisodes, currentTranslation } from "../core/state";
import type { Engine } from "./engine";
import {
  desktopMediaStateFor,
  findPreviousEpisode,
  mediaActionHandlers,
  mediaMetadataFor,
  pageMediaSession,
  positionStateFor,
  routeDesktopRequest,
  setSessionActions,
  setSessionMetadata,
  setSessionPosition,
  type MediaControls,
  type MediaSessionLike,
} from "./mediaSession";
import type { PlaybackSession } from "./session";

export function connectMediaControls(p: {
  engine: Pick<Engine, "position" | "duration" | "paused" | "seekTo">;
  session: Pick<PlaybackSession, "choice" | "nextEpisode" | "playNext" | "choose" | "speed">;
  video: HTMLMediaElement;
  play(): void;
  pause(): void;
  /** Play/pause by the viewer's wish (the screen's own toggle). */
  toggle(): void;
  mediaSession?: MediaSessionLike;
  desktop?: DesktopMediaControls;
}): void {
  const ms = p.mediaSession ?? pageMediaSession();
  const desktop = p.desktop ?? desktopMediaControls();
  if (!ms && !desktop) return;
  const { engine, session } = p;

  const metadata = createMemo(() => {
    const c = session.choice();
    return (
      c &&
      mediaMetadataFor({
        titleName: c.title.titles?.russian,
        episodeNumber: c.episode.number,
        translation: c.translation.title,
        poster: c.title.poster,
      })
    );
  });
  createEffect(() => setSessionMetadata(ms, metadata()));

  const controls = createMemo((): MediaControls => {
    const next = session.nextEpisode();
    const previous = findPreviousEpisode(currentEpisode(), currentEpisodes(), currentTranslation()?.title);
    return {
      play: p.play,
      pause: p.pause,
      position: () => untrack(engine.position),
      duration: () => untrack(engine.duration),
      seekTo: engine.seekTo,
      previous: previous ? () => session.choose(previous) : undefined,
      next: next ? () => session.playNext(next) : undefined,
    };
  });
  createEffect(() => setSessionActions(ms, controls()));

  // The position is extrapolated from the rate on the other side: it is told
  // anew only when the length, the rate, the pause state or the place change.
  const tellDesktop = (seeked: boolean) => {
    if (!desktop) return;
    const c = untrack(controls);
    const state = desktopMediaStateFor(untrack(metadata), {
      paused: untrack(engine.paused),
      duration: untrack(engine.duration),
      position: untrack(engine.position),
      rate: untrack(session.speed),
      canNext: !!c.next,
      canPrevious: !!c.previous,
    });
    if (state) desktop.update(seeked ? { ...state, seeked } : state);
    else desktop.clear();
  };
  const tellPosition = () =>
    setSessionPosition(ms, positionStateFor(untrack(engine.duration), untrack(engine.position), untrack(session.speed)));
  createEffect(() => {
    metadata();
    controls();
    engine.duration();
    session.speed();
    const paused = engine.paused();
    if (ms) ms.playbackState = paused ? "paused" : "playing";
    tellPosition();
    tellDesktop(false);
  });
  const onSeeked = () => {
    tellPosition();
    tellDesktop(true);
  };
  p.video.addEventListener("seeked", onSeeked);

  const unlisten = desktop?.listen((request) =>
    routeDesktopRequest(request, mediaActionHandlers(untrack(controls)), p.toggle),
  );

  onCleanup(() => {
    p.video.removeEventListener("seeked", onSeeked);
    unlisten?.();
    desktop?.clear();
    setSessionActions(ms, undefined);
    setSessionMetadata(ms, undefined);
    setSessionPosition(ms, undefined);
    if (ms) ms.playbackState = "none";
  });
}
