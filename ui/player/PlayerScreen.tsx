// The player screen (page "player"): the episode's video over the whole
// window with the controls on top. What plays is the playback session's
// business (session.ts); the screen wires it to the video, the keyboard,
// the window and the layers drawn over the picture.
import { createEffect, on, onCleanup, onMount, Show } from "solid-js";
import { onWindowClosing } from "../core/closing";
import { compactPlayer, setCompactPlayer } from "../core/compact";
import { windowOps } from "../core/host";
import { LoadingMark } from "../core/LoadingMark";
import { createPlayerVideo } from "../core/playerVideo";
import { logError, logInfo } from "../core/log";
import { currentEpisode, currentTranslation, fullscreen, setFullscreen } from "../core/state";
import { getSkipTime } from "../core/preferences";
import { Controls, ListFailed, MessageLine, NextCountdown, NextOffer, SkipPromptView } from "./controls";
import { createEngine, storedVolume } from "./engine";
import { createControlsFade, FADE_FULL, FADE_GONE } from "./fade";
import { toggleFullscreen } from "./fullscreen";
import { setKeepAwake } from "./keepAwake";
import { keyAction, runKeyAction } from "./keys";
import { connectMediaControls } from "./mediaControls";
import { SettingsPanel } from "./panel";
import { saveQueue } from "./pendingSaves";
import { preparedStreams } from "./preparedStream";
import { createPlaybackSession } from "./session";
import { createStallWatch } from "./stall";
import { createMuteToggle } from "./volume";

/** Set once per opening when the media first moves; the host prints it for the benchmarks. */
export const PLAYER_PLAYING_MARK = "velmora:player-playing";

export function PlayerScreen() {
  // The element the press's stream already loads into, if there is one.
  const video = preparedStreams.video() ?? createPlayerVideo();
  const engine = createEngine(video);
  const session = createPlaybackSession(engine);
  const fade = createControlsFade(engine.paused, session.started);
  const skipTime = getSkipTime();

  // ---- A performance mark the first time the media moves (for benchmarks) ----
  let playingMarked = false;
  createEffect(() => {
    if (playingMarked || !session.started() || !session.playing() || !(engine.position() > 0)) return;
    playingMarked = true;
    performance.mark(PLAYER_PLAYING_MARK);
  });

  // ---- Keep the screen awake while a video plays -----------------------------
  // Playback that stalled for good lets the display sleep again.
  const stalled = createStallWatch(engine.position, engine.paused);
  createEffect(() => setKeepAwake(session.started() && engine.wantsPlay() && !engine.paused() && !stalled()));

  // Closing the window waits (briefly) for the final save.
  onCleanup(onWindowClosing(() => session.finalSave()));

  const mute = createMuteToggle(engine.volume, engine.setVolume);

  // ---- The stream loads again after the network was lost: so can the saves --
  createEffect(
    on(engine.offline, (offline, wasOffline) => {
      if (wasOffline && !offline) saveQueue.flush();
    }),
  );

  // By the viewer's wish rather than the media's state: while the media loads
  // or is rebuilt it reports paused, and a press then still means "pause".
  function togglePlayPause(): void {
    if (engine.wantsPlay()) engine.pause();
    else engine.play();
    fade.wake();
  }

  // ---- The desktop's media controls -----------------------------------------
  connectMediaControls({
    engine,
    session,
    video,
    play: () => engine.paused() && togglePlayPause(),
    pause: () => !engine.paused() && togglePlayPause(),
    toggle: togglePlayPause,
  });

  // ---- Keyboard: acted on release --------------------------------------------
  const onKeyDown = (e: KeyboardEvent) => {
    if (keyAction(e.key)) e.preventDefault();
  };
  const onKeyUp = (e: KeyboardEvent) => {
    const action = keyAction(e.key);
    if (!action) {
      logInfo("key ignored by the player", e.key);
      return;
    }
    e.preventDefault();
    fade.wake();
    if (action === "escape" && session.nextPending()) {
      session.cancelNextEpisode();
      return;
    }
    if (action === "escape" && compactPlayer()) {
      void setCompactPlayer(false);
      return;
    }
    runKeyAction(action, {
      position: engine.position,
      duration: engine.duration,
      fullscreen,
      storedVolume,
      toggleFullscreen: () => void toggleFullscreen(),
      togglePlayPause,
      seekTo: engine.seekTo,
      setVolume: engine.setVolume,
      toggleMute: mute.toggle,
      panelOpen: () => session.panelView() !== "",
      closePanel: () => session.setPanelView(""),
      acceptSkip: () => {
        if (session.prompt.shown()) session.prompt.press("skip");
      },
    });
  };

  onMount(() => {
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    void session.open();
  });

  onCleanup(() => {
    session.dispose();
    engine.releaseEngine();
    window.removeEventListener("keydown", onKeyDown);
    window.removeEventListener("keyup", onKeyUp);
    setKeepAwake(false);
    // Nor in the compact player.
    void setCompactPlayer(false);
    // Another page never opens in fullscreen: it has no way out of it.
    if (fullscreen()) {
      setFullscreen(false);
      windowOps.setFullscreen(false).catch((err) => logError("leaving fullscreen failed", err));
    }
  });

  // ---- Drawing ---------------------------------------------------------------
  const showLoadingMark = () => {
    const d = engine.duration();
    return d === 0 || Number.isNaN(d) || Number.isNaN(engine.position()) || engine.buffering();
  };
  const fadeClass = () => {
    const v = fade.value();
    return v >= FADE_FULL ? "controls-shown" : v > FADE_GONE ? "controls-fading" : "controls-gone";
  };

  // The layers, back to front; their stacking order is set in one place, the
  // layer list at the top of player.css.
  return (
    <div
      // One class text: a class list beside it would lose its names whenever the text changes.
      class={`player-screen ${fadeClass()}${fullscreen() ? " player-fullscreen" : ""}${compactPlayer() ? " player-compact" : ""}`}
      data-page="player"
      data-testid="player-screen"
      data-episode={currentEpisode()?.number}
      data-translation={currentTranslation()?.title}
      onPointerMove={() => fade.wake()}
      onPointerDown={() => fade.wake()}
      onClick={() => fade.wake()}
      onDblClick={() => void setCompactPlayer(false)}
    >
      {video}
      <Show when={compactPlayer()}>
        {/* The compact player has no title bar: its top edge moves the window. */}
        <div
          class="player-compact-drag"
          data-testid="player-compact-drag"
          onMouseDown={(e) => {
            if (e.button === 0 && e.detail === 1) windowOps.startDrag().catch((err) => logError("window drag failed", err));
          }}
        />
      </Show>
      <Show when={showLoadingMark()}>
        <div class="player-loading">
          <LoadingMark size={23} color="#eee" />
        </div>
      </Show>
      <SkipPromptView prompt={session.prompt} faded={fade.value() <= FADE_GONE} playing={session.playing()} />
      <MessageLine offline={engine.offline()} retry={engine.retryNow} />
      <SettingsPanel
        view={session.panelView}
        setView={session.setPanelView}
        speed={session.speed}
        setSpeed={session.setSpeed}
        fade={fade.value}
      />
      <Controls
        engine={engine}
        session={session}
        fade={fade}
        video={video}
        skipTime={skipTime}
        togglePlayPause={togglePlayPause}
        toggleMute={mute.toggle}
      />
      <NextOffer next={session.nextOffer()} faded={fade.value() <= FADE_GONE} playNext={session.playNext} />
      <NextCountdown next={session.nextPending()} playNext={session.playNext} cancel={session.cancelNextEpisode} />
      <ListFailed failed={session.listFailed()} retry={() => void session.open()} />
    </div>
  );
}
