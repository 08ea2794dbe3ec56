// One opening of the player screen, without any drawing: what plays and what
// is stored. It picks the episode and translation at opening, resolves and
// starts each new choice, follows the quality menu, loads the skip moments,
// runs the progress save and the next-episode countdown.
//
// Hooks for other parts of the player:
// - `choose(episode, translation?)` is the one way to make a new choice; the
//   panel's lists write the common state, which leads to the same step.
// - `playNext()` moves on to the next episode (it saves the old one first).
// - `choice()` is the current choice (title, episode, translation).
// - `saveNow()` is the one place a position is sent; the timer and every way
//   out go through it.
// - `dispose()` ends the opening (with its final save).
//
// Create it inside a Solid owner (a component or a root): its effects and
// timers end with that owner.
import { batch, createEffect, createMemo, createSignal, on, onCleanup, untrack, type Accessor } from "solid-js";
import type { Episode, SkipMoment, Source, Title, Translation } from "../core/api-types";
import { updateDiscordActivity } from "../core/discord";
import { getSkips } from "../core/endpoints";
import { config } from "../core/host";
import { logError, logInfo } from "../core/log";
import {
  currentAnime,
  currentEpisode,
  currentEpisodes,
  currentQuality,
  currentTranslation,
  pageProps,
  setCurrentEpisode,
  setCurrentEpisodes,
  setCurrentQualities,
  setCurrentQuality,
  setCurrentTranslation,
  setPlayerMessage,
  setSkips,
  skips,
} from "../core/state";
import { getTitleTranslation } from "../core/preferences";
import { takeEpisodes } from "../core/prefetch";
import type { Engine } from "./engine";
import { chooseOpeningEpisode, chooseTranslation, findNextEpisode } from "./episodes";
import { activityDetails, activityState } from "./format";
import type { PanelView } from "./panelView";
import { saveTick, SAVE_INTERVAL_MS, type Progress } from "./progress";
import { applicableMoments, SkipPrompt, skipsCategory } from "./skips";
import { resolveSources } from "./sources";

export const RESOLVING_MESSAGE = "Загрузка...";
/** The countdown before the next episode starts at the end of one. */
export const NEXT_EPISODE_COUNTDOWN_MS = 5000;

/** What the session needs of the stream engine. */
export type PlaybackEngine = Pick<
  Engine,
  "position" | "duration" | "paused" | "buffering" | "ended" | "startSource" | "stop" | "seekTo" | "setSpeed"
>;

/** What the session asks of the service; tests hand in a stand-in. */
export interface PlaybackService {
  episodes(titleId: number): Promise<Episode[]>;
  sources(titleId: number, episode: number, translation: string): Promise<Source[]>;
  skips(titleId: number, episode: number): Promise<SkipMoment[]>;
  save(progress: Progress): void;
  activity(details: string, state: string): Promise<void>;
}

export const liveService: PlaybackService = {
  // The press that opened the player has usually asked for the list already.
  episodes: (id) => takeEpisodes(id),
  sources: (id, n, t) => resolveSources(id, n, t, ""),
  skips: (id, n) => getSkips(id, n),
  save: saveTick,
  activity: updateDiscordActivity,
};

export interface Choice {
  title: Title;
  episode: Episode;
  translation: Translation;
}

export interface PlaybackSession {
  /** Loads the episode list when needed and picks the episode and translation. */
  open(): Promise<void>;
  /** The one way to a new choice: an episode, with the translation kept unless given. */
  choose(episode: Episode, translation?: Translation): void;
  /** The current choice, when title, episode and translation are all set. */
  choice: Accessor<Choice | undefined>;
  /** The episode after the current one in the same translation. */
  nextEpisode: Accessor<Episode | undefined>;
  /** The next episode the end-of-episode countdown is about to start. */
  nextPending: Accessor<Episode | undefined>;
  /** Moves on to the next episode now. */
  playNext(episode?: Episode): void;
  cancelNextEpisode(): void;
  /** Sends the current position (when above 0). */
  saveNow(): void;
  /** Whether a stream has started; the controls fade from then on. */
  started: Accessor<boolean>;
  panelView: Accessor<PanelView>;
  setPanelView(view: PanelView): void;
  speed: Accessor<number>;
  setSpeed(speed: number): void;
  /** Whether the media moves: playing, not buffering, with a known position and length. */
  playing: Accessor<boolean>;
  prompt: SkipPrompt;
  /** Ends the opening: timers stop, nothing late changes anything. */
  dispose(): void;
}

const sameTitle = (a: unknown, b: unknown) => a !== undefined && a !== null && Number(a) === Number(b);

export function createPlaybackSession(engine: PlaybackEngine, service: PlaybackService = liveService): PlaybackSession {
  let disposed = false;
  const [panelView, setPanelView] = createSignal<PanelView>("");
  const [speed, setSpeed] = createSignal(1);
  const [started, setStarted] = createSignal(false);
  const [opened, setOpened] = createSignal(false);
  const playing = () =>
    !engine.paused() && !engine.buffering() && Number.isFinite(engine.position()) && Number.isFinite(engine.duration());
  const prompt = new SkipPrompt((t) => engine.seekTo(t));

  createEffect(on(speed, (s) => engine.setSpeed(s), { defer: true }));

  /** Starts a stream; the controls begin to fade once one has started. */
  function startStream(url: string | undefined): void {
    performance.mark("velmora:engine-start");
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
        list = await service.episodes(id);
        if (!Array.isArray(list)) throw new Error("the episode list is not a list");
      } catch (err) {
        logError("loading the episode list failed", err);
        return;
      }
      if (disposed || !sameTitle(currentAnime()?.id, id)) return;
      performance.mark("velmora:episodes-loaded");
      setCurrentEpisodes(list);
      justLoaded = true;
    }
    const opening = chooseOpeningEpisode(id, list, justLoaded, pageProps()?.watch_save);
    batch(() => {
      if (opening.kind === "episode") {
        setCurrentEpisode(opening.episode);
        setCurrentTranslation(chooseTranslation(opening.episode, getTitleTranslation(id), config().secondarySource));
      } else if (opening.kind === "none") {
        // The watch position names an episode the list lacks: nothing plays
        // until one is picked.
        setCurrentEpisode(undefined);
      }
      setOpened(true);
    });
  }

  // ---- Resolving and starting ----------------------------------------------
  let resolveGeneration = 0;
  /** The quality the session itself started last; a different one comes from the quality menu. */
  let startedQuality: Source | undefined;

  async function resolve(title: Title, episode: Episode, translation: Translation): Promise<void> {
    const generation = ++resolveGeneration;
    setPlayerMessage(RESOLVING_MESSAGE);
    cancelNextEpisode();
    engine.stop();
    let list: Source[];
    performance.mark("velmora:sources-requested");
    try {
      list = await service.sources(Number(title.id), Number(episode.number), translation.title);
    } catch (err) {
      logError("resolving the sources failed", err);
      list = [];
    }
    if (disposed || generation !== resolveGeneration) return;
    if (currentEpisode() !== episode || currentTranslation() !== translation) return;
    performance.mark("velmora:sources-resolved");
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
    void service.activity(activityDetails(title), activityState(episode.number, translation.title)).catch(() => {});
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

  // A quality picked in the quality menu replaces the stream at the same position.
  createEffect(
    on(
      currentQuality,
      (quality) => {
        if (!quality || quality === startedQuality) return;
        startedQuality = quality;
        const at = untrack(engine.position);
        startStream(quality.src);
        if (at > 0) engine.seekTo(at);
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
      service
        .skips(title.id, Number(episode.number))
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
  function saveNow(): void {
    service.save({
      title: currentAnime(),
      episode: currentEpisode(),
      translation: currentTranslation(),
      position: engine.position(),
      duration: engine.duration(),
    });
  }
  let saveTimer: ReturnType<typeof setInterval> | undefined;
  createEffect(
    on(choiceKey, () => {
      clearInterval(saveTimer);
      saveTimer = setInterval(saveNow, SAVE_INTERVAL_MS);
    }),
  );

  // ---- End of an episode: the next one after a short countdown ---------------
  const [nextPending, setNextPending] = createSignal<Episode | undefined>(undefined);
  let nextTimer: ReturnType<typeof setTimeout> | undefined;
  function cancelNextEpisode(): void {
    clearTimeout(nextTimer);
    nextTimer = undefined;
    setNextPending(undefined);
  }
  const nextEpisode = () => findNextEpisode(currentEpisode(), currentEpisodes(), currentTranslation()?.title);
  function playNext(episode: Episode | undefined = untrack(nextEpisode)): void {
    cancelNextEpisode();
    if (episode) setCurrentEpisode(episode);
  }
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

  function choose(episode: Episode, translation?: Translation): void {
    batch(() => {
      setCurrentEpisode(episode);
      if (translation) setCurrentTranslation(translation);
    });
  }

  const choice = createMemo<Choice | undefined>(() => {
    const title = currentAnime();
    const episode = currentEpisode();
    const translation = currentTranslation();
    return title && episode && translation ? { title, episode, translation } : undefined;
  });

  function dispose(): void {
    if (disposed) return;
    disposed = true;
    clearInterval(saveTimer);
    cancelNextEpisode();
    prompt.dispose();
  }
  onCleanup(dispose);

  return {
    open,
    choose,
    choice,
    nextEpisode,
    nextPending,
    playNext,
    cancelNextEpisode,
    saveNow,
    started,
    panelView,
    setPanelView,
    speed,
    setSpeed,
    playing,
    prompt,
    dispose,
  };
}
