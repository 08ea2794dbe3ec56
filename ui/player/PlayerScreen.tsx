// The player screen (page "player"): the episode's video over the whole
// window with the controls on top. It decides what plays: at opening it
// picks the episode and translation, and on every change of either it
// resolves the sources and starts the best one in the stream engine.
import { toggleFullscreen } from "./fullscreen";
import {
  batch,
  createEffect,
  createMemo,
  createSignal,
  For,
  on,
  onCleanup,
  onMount,
  Show,
  untrack,
  type JSX,
} from "solid-js";
import type { Episode, Source, Title, Translation } from "../core/api-types";
import { updateDiscordActivity } from "../core/discord";
import { getEpisodes, getSkips } from "../core/endpoints";
import { config, windowOps } from "../core/host";
import { Icon } from "../core/Icon";
import { LoadingMark } from "../core/LoadingMark";
import { logError, logInfo } from "../core/log";
import {
  currentAnime,
  currentEpisode,
  currentEpisodes,
  currentQuality,
  currentTranslation,
  fullscreen,
  pageProps,
  playerMessage,
  setCurrentEpisode,
  setCurrentEpisodes,
  setCurrentQualities,
  setCurrentQuality,
  setCurrentTranslation,
  setFullscreen,
  setPlayerMessage,
  setSkips,
  skips,
} from "../core/state";
import { getSkipTime, getTitleTranslation } from "../core/storage";
import { formatTime } from "../core/time";
import { createEngine, storedVolume } from "./engine";
import { chooseOpeningEpisode, chooseTranslation, findNextEpisode } from "./episodes";
import { createControlsFade, FADE_FULL, FADE_GONE } from "./fade";
import {
  activityDetails,
  activityState,
  formatTimeWithMoment,
  LOADING_TIME_TEXT,
  shareMomentText,
  timeKnown,
} from "./format";
import { setKeepAwake } from "./keepAwake";
import { keyAction, runKeyAction } from "./keys";
import { SettingsPanel } from "./panel";
import { toggledView, type PanelView } from "./panelView";
import { saveTick, SAVE_INTERVAL_MS } from "./progress";
import { applicableMoments, SkipPrompt, skipsCategory, COUNTDOWN_MS } from "./skips";
import { resolveSources } from "./sources";

export const RESOLVING_MESSAGE = "Загрузка...";
export const MESSAGE_CLEAR_MS = 10_000;
/** The countdown before the next episode starts at the end of one. */
export const NEXT_EPISODE_COUNTDOWN_MS = 5000;
/** Set once per opening when the media first moves; the host prints it for the benchmarks. */
export const PLAYER_PLAYING_MARK = "velmora:player-playing";

const sameTitle = (a: unknown, b: unknown) => a !== undefined && a !== null && Number(a) === Number(b);

/** A pointer's share of an element's width, 0..1. */
function pointerShare(el: HTMLElement, clientX: number): number {
  const r = el.getBoundingClientRect();
  if (r.width <= 0) return 0;
  return Math.min(1, Math.max(0, (clientX - r.left) / r.width));
}

export function PlayerScreen() {
  const video = (<video class="player-video" data-testid="player-video" playsinline />) as HTMLVideoElement;
  const engine = createEngine(video);
  let disposed = false;

  // ---- Screen state ---------------------------------------------------------
  const [panelView, setPanelView] = createSignal<PanelView>("");
  const [speed, setSpeed] = createSignal(1);
  const [started, setStarted] = createSignal(false);
  const [opened, setOpened] = createSignal(false);
  const fade = createControlsFade(engine.paused, started);
  const skipTime = getSkipTime();
  const playing = () =>
    !engine.paused() && !engine.buffering() && Number.isFinite(engine.position()) && Number.isFinite(engine.duration());
  const prompt = new SkipPrompt((t) => engine.seekTo(t));

  createEffect(on(speed, (s) => engine.setSpeed(s), { defer: true }));

  /** Starts a stream; the controls begin to fade once one has started. */
  function startStream(url: string | undefined): void {
    engine.startSource(url);
    if (url && url !== "only_auth") setStarted(true);
  }

  // ---- Opening: the episode list, the episode and the translation ----------
  async function open(): Promise<void> {
    const title = currentAnime();
    if (!title) return;
    const id = title.id;
    let list = currentEpisodes();
    let justLoaded = false;
    if (!list || list.length === 0 || !sameTitle(list[0]?.anime_id, id)) {
      try {
        list = await getEpisodes(id);
        if (!Array.isArray(list)) throw new Error("the episode list is not a list");
      } catch (err) {
        logError("loading the episode list failed", err);
        return;
      }
      if (disposed || !sameTitle(currentAnime()?.id, id)) return;
      setCurrentEpisodes(list);
      justLoaded = true;
    }
    const choice = chooseOpeningEpisode(id, list, justLoaded, pageProps()?.watch_save);
    batch(() => {
      if (choice.kind === "episode") {
        setCurrentEpisode(choice.episode);
        const translation = chooseTranslation(choice.episode, getTitleTranslation(id), config().secondarySource);
        setCurrentTranslation(translation);
      } else if (choice.kind === "none") {
        // The watch position names an episode the list lacks: nothing plays
        // until one is picked.
        setCurrentEpisode(undefined);
      }
      setOpened(true);
    });
  }

  // ---- Resolving and starting ----------------------------------------------
  let resolveGeneration = 0;
  /** The quality the screen itself started last; a different one comes from the quality menu. */
  let startedQuality: Source | undefined;

  async function resolve(title: Title, episode: Episode, translation: Translation): Promise<void> {
    const generation = ++resolveGeneration;
    setPlayerMessage(RESOLVING_MESSAGE);
    cancelNextEpisode();
    engine.stop();
    let list: Source[];
    try {
      list = await resolveSources(Number(title.id), Number(episode.number), translation.title, "");
    } catch (err) {
      logError("resolving the sources failed", err);
      list = [];
    }
    if (disposed || generation !== resolveGeneration) return;
    if (currentEpisode() !== episode || currentTranslation() !== translation) return;
    const sorted = [...(Array.isArray(list) ? list : [])].sort((a, b) => Number(b.quality) - Number(a.quality));
    const best = sorted[0];
    batch(() => {
      setPanelView(sorted.length === 0 ? "external" : "");
      startedQuality = best;
      setCurrentQualities(sorted);
      setCurrentQuality(best);
    });
    startStream(best?.src ?? "");
    const watch = pageProps()?.watch_save;
    if (watch && sameTitle(watch.animeId, title.id) && Number(watch.episode) === Number(episode.number)) {
      engine.seekTo(Number(watch.time));
    }
    void updateDiscordActivity(activityDetails(title), activityState(episode.number, translation.title)).catch(() => {});
  }

  // The title is followed by its id: a refreshed copy of the same title starts nothing again.
  const titleId = createMemo(() => currentAnime()?.id);
  createEffect(
    on([opened, titleId, currentEpisode, currentTranslation], ([isOpen, , episode, translation]) => {
      const title = untrack(currentAnime);
      if (!isOpen || !title || !episode) return;
      if (!translation) {
        // An episode picked while none was chosen at opening: its translation
        // is chosen the way the opening does (this runs again once it is set).
        const chosen = chooseTranslation(episode, getTitleTranslation(title.id), config().secondarySource);
        if (chosen) setCurrentTranslation(chosen);
        return;
      }
      if (!sameTitle(episode.anime_id, title.id)) return;
      void resolve(title, episode, translation);
    }),
  );

  // A quality picked in the quality menu replaces the stream at the same
  // position, playing or paused as it was.
  createEffect(
    on(
      currentQuality,
      (quality) => {
        if (!quality || quality === startedQuality) return;
        startedQuality = quality;
        engine.changeSource(quality.src);
        if (quality.src && quality.src !== "only_auth") setStarted(true);
      },
      { defer: true },
    ),
  );

  // ---- Skip moments ----------------------------------------------------------
  const choiceKey = createMemo(() =>
    [currentAnime()?.id ?? "", currentEpisode()?.number ?? "", currentTranslation()?.title ?? ""].join("\u0000"),
  );
  let skipsGeneration = 0;
  createEffect(
    on([opened, choiceKey], ([isOpen]) => {
      const title = currentAnime();
      const episode = currentEpisode();
      if (!isOpen || !title || !episode) return;
      const generation = ++skipsGeneration;
      const translation = currentTranslation()?.title ?? "";
      getSkips(title.id, Number(episode.number))
        .then((moments) => {
          if (disposed || generation !== skipsGeneration) return;
          setSkips(applicableMoments(Array.isArray(moments) ? moments : [], translation, skipsCategory()));
        })
        .catch((err) => {
          if (disposed || generation !== skipsGeneration) return;
          logInfo("loading the skip moments failed", String(err?.message ?? err));
          setSkips([]);
        });
    }),
  );

  createEffect(() => {
    const position = engine.position();
    const moments = skips();
    const isPlaying = playing();
    untrack(() => prompt.update(position, moments, isPlaying));
  });

  // ---- Progress save -----------------------------------------------------------
  let saveTimer: ReturnType<typeof setInterval> | undefined;
  createEffect(
    on(choiceKey, () => {
      clearInterval(saveTimer);
      saveTimer = setInterval(() => {
        saveTick({
          title: currentAnime(),
          episode: currentEpisode(),
          translation: currentTranslation(),
          position: engine.position(),
          duration: engine.duration(),
        });
      }, SAVE_INTERVAL_MS);
    }),
  );

  // ---- Message line: each new text is cleared 10 s later ---------------------
  const messageTimers = new Set<ReturnType<typeof setTimeout>>();
  // The last text stays in the pill while it slides away.
  const [shownMessage, setShownMessage] = createSignal("");
  createEffect(() => {
    const text = playerMessage();
    if (!text) return;
    setShownMessage(text);
    const id = setTimeout(() => {
      messageTimers.delete(id);
      setPlayerMessage("");
    }, MESSAGE_CLEAR_MS);
    messageTimers.add(id);
  });

  // ---- A performance mark the first time the media moves (for benchmarks) ----
  let playingMarked = false;
  createEffect(() => {
    if (playingMarked || !started() || !playing() || !(engine.position() > 0)) return;
    playingMarked = true;
    performance.mark(PLAYER_PLAYING_MARK);
  });

  // ---- Keep the screen awake while a video plays -----------------------------
  createEffect(() => setKeepAwake(started() && engine.wantsPlay() && !engine.paused()));

  // ---- End of an episode: the next one after a short countdown ---------------
  const [nextPending, setNextPending] = createSignal<Episode | undefined>(undefined);
  let nextTimer: ReturnType<typeof setTimeout> | undefined;
  function cancelNextEpisode(): void {
    clearTimeout(nextTimer);
    nextTimer = undefined;
    setNextPending(undefined);
  }
  function playNext(episode: Episode): void {
    cancelNextEpisode();
    setCurrentEpisode(episode);
  }
  const nextEpisode = () => findNextEpisode(currentEpisode(), currentEpisodes(), currentTranslation()?.title);
  createEffect(
    on(engine.ended, (ended) => {
      if (!ended) {
        cancelNextEpisode();
        return;
      }
      const next = untrack(nextEpisode);
      if (!next) return;
      setNextPending(next);
      nextTimer = setTimeout(() => playNext(next), NEXT_EPISODE_COUNTDOWN_MS);
    }),
  );

  // ---- Actions ---------------------------------------------------------------
  // By the viewer's wish rather than the media's state: while the media
  // loads or rebuilds it is paused, and a press then means "pause".
  function togglePlayPause(): void {
    if (engine.wantsPlay()) engine.pause();
    else engine.play();
    fade.wake();
  }

  async function togglePictureInPicture(): Promise<void> {
    try {
      const doc = document as Document & { pictureInPictureElement?: Element | null; exitPictureInPicture?: () => Promise<void> };
      if (doc.pictureInPictureElement) {
        await doc.exitPictureInPicture?.();
      } else if ((document as { pictureInPictureEnabled?: boolean }).pictureInPictureEnabled) {
        await (video as HTMLVideoElement & { requestPictureInPicture?: () => Promise<unknown> }).requestPictureInPicture?.();
      }
    } catch (err) {
      logError("picture-in-picture failed", err);
    }
  }

  function copyMoment(): void {
    const text = shareMomentText({
      position: engine.position(),
      duration: engine.duration(),
      titleName: currentAnime()?.titles?.russian,
      episodeNumber: currentEpisode()?.number,
      siteUrl: config().siteUrl,
    });
    try {
      navigator.clipboard.writeText(text).catch((err) => logError("copying the moment failed", err));
    } catch (err) {
      logError("copying the moment failed", err);
    }
  }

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
    if (action === "escape" && nextPending()) {
      cancelNextEpisode();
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
    });
  };

  onMount(() => {
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    void open();
  });

  onCleanup(() => {
    disposed = true;
    engine.releaseEngine();
    window.removeEventListener("keydown", onKeyDown);
    window.removeEventListener("keyup", onKeyUp);
    clearInterval(saveTimer);
    for (const id of messageTimers) clearTimeout(id);
    messageTimers.clear();
    cancelNextEpisode();
    prompt.dispose();
    setKeepAwake(false);
    // Another page never opens in fullscreen: it has no way out of it.
    if (fullscreen()) {
      setFullscreen(false);
      windowOps.setFullscreen(false).catch((err) => logError("leaving fullscreen failed", err));
    }
  });

  // ---- Drawing ---------------------------------------------------------------
  const known = () => timeKnown(engine.position(), engine.duration(), engine.buffering());
  const showLoadingMark = () => {
    const d = engine.duration();
    return d === 0 || Number.isNaN(d) || Number.isNaN(engine.position()) || engine.buffering();
  };
  const share = (value: number) => {
    const d = engine.duration();
    return d > 0 && Number.isFinite(d) ? `${Math.min(100, Math.max(0, (value / d) * 100))}%` : "0%";
  };
  const qualityBadge = () => {
    const q = Number(currentQuality()?.quality);
    return q === 2160 ? "4K" : q === 720 || q === 1080 ? "HD" : "";
  };
  // Once the controls are gone nothing in them is drawn, so their moving parts
  // stop following the media (every change would still cost a layout and a
  // repaint over the video) and catch up as soon as the controls show again.
  const controlsGone = () => fade.value() <= FADE_GONE;
  const whileShown = (read: () => number) => createMemo<number>((prev) => (controlsGone() ? prev : read()), 0);
  const shownPosition = whileShown(engine.position);
  const shownBufferedTo = whileShown(engine.bufferedTo);
  const fadeClass = () => {
    const v = fade.value();
    return v >= FADE_FULL ? "controls-shown" : v > FADE_GONE ? "controls-fading" : "controls-gone";
  };

  return (
    <div
      class={`player-screen ${fadeClass()}`}
      classList={{ "player-fullscreen": fullscreen() }}
      data-page="player"
      data-testid="player-screen"
      data-episode={currentEpisode()?.number}
      data-translation={currentTranslation()?.title}
      onPointerMove={() => fade.wake()}
      onPointerDown={() => fade.wake()}
      onClick={() => fade.wake()}
    >
      {video}
      <Show when={showLoadingMark()}>
        <div class="player-loading">
          <LoadingMark size={23} color="#eee" />
        </div>
      </Show>
      <SkipPromptView prompt={prompt} faded={controlsGone()} playing={playing()} />
      <div class="player-message" classList={{ visible: !!playerMessage() }} data-testid="player-message">
        {shownMessage()}
      </div>
      <SettingsPanel view={panelView} setView={setPanelView} speed={speed} setSpeed={setSpeed} fade={fade.value} />
      <div class="player-controls" data-testid="player-controls">
        <div class="player-play-area" data-testid="player-play-area" onClick={togglePlayPause} />
        <Show when={known()}>
          <div class="player-big-buttons">
            <button class="player-round small" data-testid="player-back10" onClick={() => engine.seekTo(engine.position() - 10)}>
              <Icon name="replay_10" />
            </button>
            <button class="player-round large" data-testid="player-big-play" onClick={togglePlayPause}>
              <Icon name={engine.paused() ? "play_arrow" : "pause"} />
            </button>
            <button class="player-round small" data-testid="player-forward10" onClick={() => engine.seekTo(engine.position() + 10)}>
              <Icon name="forward_10" />
            </button>
          </div>
        </Show>
        <footer class="player-footer">
          <div class="player-row">
            <div class="player-group player-group-left">
              <VolumeControl volume={engine.volume()} setVolume={engine.setVolume} />
            </div>
            <div class="player-group player-group-centre">
              <button class="player-time" data-testid="player-time" onClick={copyMoment}>
                <Show when={known()} fallback={LOADING_TIME_TEXT}>
                  <span>{formatTime(Math.round(shownPosition()))}</span>
                  <span class="player-time-sep">/</span>
                  <span>{formatTime(Math.round(engine.duration()))}</span>
                </Show>
              </button>
            </div>
            <div class="player-group player-group-right">
              <button
                class="player-icon-button"
                data-testid="player-settings"
                onClick={() => setPanelView(toggledView(panelView(), "menu"))}
              >
                <Icon name="settings" />
                <Show when={qualityBadge()}>
                  <span class="player-badge" data-testid="player-quality-badge">
                    {qualityBadge()}
                  </span>
                </Show>
              </button>
              <button class="player-icon-button" data-testid="player-pip" onClick={() => void togglePictureInPicture()}>
                <Icon name="picture_in_picture" />
              </button>
              <button class="player-icon-button" data-testid="player-fullscreen" onClick={() => void toggleFullscreen()}>
                <Icon name="fullscreen" />
              </button>
            </div>
          </div>
          <Timeline
            position={shownPosition()}
            duration={engine.duration()}
            bufferedTo={shownBufferedTo()}
            share={share}
            seekTo={engine.seekTo}
          />
          <div class="player-row player-bottom-row">
            <div class="player-bottom-left">
              <button
                class="player-pill"
                data-testid="player-episodes"
                onClick={() => setPanelView(toggledView(panelView(), "episodes"))}
              >
                <Icon name="horizontal_split" />
                <span>Сезоны и серии</span>
              </button>
              <button
                class="player-pill"
                data-testid="player-translations"
                onClick={() => setPanelView(toggledView(panelView(), "translations"))}
              >
                <Icon name="language_japanese_kana" />
                <span>Озвучки</span>
              </button>
            </div>
            <div class="player-bottom-right">
              <button
                class="player-pill"
                data-testid="player-manual-skip"
                onClick={() => engine.seekTo(engine.position() + skipTime)}
              >
                <Icon name="fast_forward" />
                <span>{`+${skipTime} (сек)`}</span>
              </button>
              <button
                class="player-pill"
                data-testid="player-next"
                classList={{ "player-pill-quiet": !nextEpisode() }}
                onClick={() => {
                  const next = nextEpisode();
                  if (next) playNext(next);
                }}
              >
                <Show when={nextEpisode()} fallback={<span>Эта серия - последняя</span>}>
                  {(next) => (
                    <>
                      <Icon name="skip_next" />
                      <span>{`${next().number} серия`}</span>
                    </>
                  )}
                </Show>
              </button>
            </div>
          </div>
        </footer>
      </div>
      <Show when={nextPending()}>
        {(next) => (
          <div class="player-next-countdown" data-testid="player-next-countdown">
            <div class="player-next-title">Следующая серия</div>
            <div class="player-next-name">{`${next().number} серия`}</div>
            <div class="player-next-bar">
              <div class="player-next-bar-fill" style={{ "animation-duration": `${NEXT_EPISODE_COUNTDOWN_MS}ms` }} />
            </div>
            <div class="player-next-actions">
              <button class="player-pill" data-testid="player-next-now" onClick={() => playNext(next())}>
                <Icon name="skip_next" />
                <span>Смотреть сейчас</span>
              </button>
              <button class="player-pill player-pill-quiet" data-testid="player-next-cancel" onClick={cancelNextEpisode}>
                <span>Отмена</span>
              </button>
            </div>
          </div>
        )}
      </Show>
    </div>
  );
}

function VolumeControl(props: { volume: number; setVolume: (v: number) => void }) {
  let slider!: HTMLDivElement;
  const [hover, setHover] = createSignal<number | undefined>(undefined);
  const [held, setHeld] = createSignal(false);
  const setFrom = (e: PointerEvent) => props.setVolume(pointerShare(slider, e.clientX) * 100);
  return (
    <div class="player-volume" data-testid="player-volume">
      <button
        class="player-icon-button"
        data-testid="player-mute"
        onClick={() => props.setVolume(props.volume === 0 ? 75 : 0)}
      >
        <Icon name={props.volume === 0 ? "no_sound" : "volume_up"} />
      </button>
      <div
        ref={slider}
        class="player-volume-slider"
        data-testid="player-volume-slider"
        onPointerMove={(e) => {
          setHover(pointerShare(slider, e.clientX));
          if (held()) setFrom(e);
        }}
        onPointerDown={(e) => {
          setHeld(true);
          setFrom(e);
        }}
        onPointerUp={() => setHeld(false)}
        onPointerLeave={() => {
          setHover(undefined);
          setHeld(false);
        }}
      >
        <div class="player-volume-track">
          <div class="player-volume-fill" style={{ width: `${props.volume}%` }} />
        </div>
        <Show when={hover() !== undefined}>
          <div class="player-volume-cursor" style={{ left: `${(hover() ?? 0) * 100}%` }} />
        </Show>
      </div>
    </div>
  );
}

function Timeline(props: {
  position: number;
  duration: number;
  bufferedTo: number;
  share: (v: number) => string;
  seekTo: (t: number) => void;
}) {
  let bar!: HTMLDivElement;
  const [pointer, setPointer] = createSignal<number | undefined>(undefined);
  const [held, setHeld] = createSignal(false);
  const seekFrom = (share: number) => {
    const d = props.duration;
    if (Number.isFinite(d) && d > 0) props.seekTo(share * d);
  };
  const tooltip = () => {
    const p = pointer();
    const d = props.duration;
    if (p === undefined || !Number.isFinite(d)) return "";
    return formatTimeWithMoment(Math.round(p * d), skips());
  };
  const moments = () => skips() ?? [];
  return (
    <div
      ref={bar}
      class="player-timeline"
      data-testid="player-timeline"
      onPointerMove={(e) => {
        const s = pointerShare(bar, e.clientX);
        setPointer(s);
        if (held()) seekFrom(s);
      }}
      onPointerDown={(e) => {
        const s = pointerShare(bar, e.clientX);
        setPointer(s);
        setHeld(true);
        seekFrom(s);
      }}
      onPointerUp={(e) => {
        setHeld(false);
        if (e.pointerType === "touch") setPointer(undefined);
      }}
      onPointerLeave={() => {
        setPointer(undefined);
        setHeld(false);
      }}
    >
      <div class="player-timeline-track">
        <div class="player-timeline-buffer" style={{ width: props.share(props.bufferedTo) }} />
        <For each={moments()}>
          {(m) => (
            <div
              class="player-timeline-moment"
              data-testid="player-timeline-moment"
              style={{ left: props.share(m.from), width: `calc(${props.share(m.to)} - ${props.share(m.from)})` }}
            />
          )}
        </For>
        <div class="player-timeline-played" style={{ width: props.share(props.position) }}>
          <div class="player-timeline-handle" />
        </div>
      </div>
      <Show when={pointer() !== undefined}>
        <div class="player-timeline-cursor" style={{ left: `${(pointer() ?? 0) * 100}%` }}>
          <div class="player-timeline-tooltip" data-testid="player-timeline-tooltip">
            {tooltip()}
          </div>
        </div>
      </Show>
    </div>
  );
}

function SkipPromptView(props: { prompt: SkipPrompt; faded: boolean; playing: boolean }): JSX.Element {
  return (
    <Show when={props.prompt.shown()}>
      <div class="skip-prompt" classList={{ "skip-prompt-low": props.faded }} data-testid="skip-prompt">
        <button class="skip-button" data-testid="skip-watch" onClick={() => props.prompt.press("no_skip")}>
          <Show when={props.prompt.pending() === "no_skip"}>
            <CountdownBar id={props.prompt.countdownId()} left={props.prompt.left()} running={props.playing} />
          </Show>
          <span>Смотреть заставку</span>
        </button>
        <button class="skip-button" data-testid="skip-skip" onClick={() => props.prompt.press("skip")}>
          <Show when={props.prompt.pending() === "skip"}>
            <CountdownBar id={props.prompt.countdownId()} left={props.prompt.left()} running={props.playing} />
          </Show>
          <span>Пропустить</span>
        </button>
      </div>
    </Show>
  );
}

/** The darker bar of a pending automatic action: a CSS animation from full to
 * nothing over 5 s of playback, paused with the playback. */
function CountdownBar(props: { id: number; left: number; running: boolean }) {
  return (
    <Show when={props.id} keyed>
      <span
        class="skip-countdown"
        data-testid="skip-countdown"
        style={{
          "animation-duration": `${COUNTDOWN_MS}ms`,
          "animation-delay": `${untrack(() => props.left) - COUNTDOWN_MS}ms`,
          "animation-play-state": props.running ? "running" : "paused",
        }}
      />
    </Show>
  );
}
