// One opening of the player screen, without any drawing: what plays and what
// is stored. It picks the episode and translation at opening, resolves and
// starts each new choice, follows the quality menu, loads the skip moments,
// runs the progress save and the next-episode countdown.
//
// A choice is known by its key: title id, episode number, translation title.
// Whenever the key changes (the panel's lists write the common state, or
// `choose` does), one step runs, in this order: a final save of the old
// choice, the prompt and the countdowns cancelled, the old qualities and skip
// moments cleared, the save timer restarted, the new choice resolved and
// started. A change that leaves the key as it is changes nothing.
//
// Hooks for other parts of the player:
// - `choose(episode, translation?)`: the one entry point for a new choice.
// - `playNext()`: moves on to the next episode (the step above saves first).
// - `choice()`: the choice that plays (its media, its saves).
// - `saveNow()`: the one place a position is sent; the timer and every way out
//   go through it. `finalSave()` sends only what is not stored yet.
// - `dispose()`: ends the opening, with its final save.
//
// Create it inside a Solid owner (a component or a root): its effects and
// timers end with that owner.
import { batch, createEffect, createMemo, createSignal, on, onCleanup, untrack } from "solid-js";
import type { Episode, SkipMoment, Source, Translation } from "../core/api-types";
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
import { downloadNextEpisode, getTitleTranslation, lastQuality, playbackSpeed, SPEEDS } from "../core/preferences";
import { chooseOpening, chooseTranslation, findNextEpisode, watchedToEnd } from "./episodes";
import { activityDetails, activityState } from "./format";
import type { PanelView } from "./panelView";
import { SAVE_INTERVAL_MS } from "./progress";
import { byQuality } from "./sources";
import { applicableMoments, endingMoment, SkipPrompt, skipsCategory } from "./skips";
import { choiceKey, liveService, type Choice, type PlaybackEngine, type PlaybackService, type PlaybackSession } from "./sessionTypes";

export const RESOLVING_MESSAGE = "Загрузка...";
/** The countdown before the next episode starts at the end of one. */
export const NEXT_EPISODE_COUNTDOWN_MS = 5000;

export { SPEEDS };
export { choiceKey, liveService } from "./sessionTypes";
export type { Choice, PlaybackEngine, PlaybackService, PlaybackSession } from "./sessionTypes";

const sameTitle = (a: unknown, b: unknown) => a !== undefined && a !== null && Number(a) === Number(b);

export function createPlaybackSession(engine: PlaybackEngine, service: PlaybackService = liveService): PlaybackSession {
  let disposed = false;
  const [panelView, setPanelView] = createSignal<PanelView>("");
  const [speed, setSpeedSignal] = createSignal(playbackSpeed.read());
  const [started, setStarted] = createSignal(false);
  const [opened, setOpened] = createSignal(false);
  const [listFailed, setListFailed] = createSignal(false);
  const [active, setActive] = createSignal<(Choice & { key: string }) | undefined>(undefined);
  const playing = () =>
    !engine.paused() && !engine.buffering() && Number.isFinite(engine.position()) && Number.isFinite(engine.duration());
  // A skip only ever goes forward: a late one never pulls the viewer back.
  const prompt = new SkipPrompt((t) => {
    if (t > untrack(engine.position)) engine.seekTo(t);
  });

  function setSpeed(next: number): void {
    if (!SPEEDS.includes(next)) return;
    setSpeedSignal(next);
    playbackSpeed.write(next);
  }
  // Every new stream starts at the engine's speed, so it is set once here.
  engine.setSpeed(untrack(speed));
  createEffect(on(speed, (s) => engine.setSpeed(s), { defer: true }));

  /** Starts a stream; the controls begin to fade once one has started. */
  function startStream(url: string | undefined): void {
    performance.mark("velmora:engine-start");
    engine.startSource(url);
    if (url && url !== "only_auth") setStarted(true);
  }

  /** The moments asked for at opening, for the choice they were asked for. */
  let openingMoments: { key: string; answer: Promise<SkipMoment[]> } | undefined;
  /** Where the watch position resumes: its episode and time, for as long as the screen is open. */
  let resume: { titleId: number; episode: number; time: number } | undefined;

  // ---- Opening: the episode list, the episode and the translation ----------
  async function open(): Promise<void> {
    const title = currentAnime();
    if (!title) return;
    const id = title.id;
    setListFailed(false);
    const watch = pageProps()?.watch_save;
    const kept = currentEpisodes();
    const keptFits = !!kept && kept.length > 0 && sameTitle(kept[0]?.anime_id, id);
    // A kept list that lacks the episode asked for is out of date (a new
    // episode came out, or it was the list of the episodes on disk while the
    // service could not be reached): it is asked for again.
    const lacksWanted =
      keptFits && !!watch && sameTitle(watch.animeId, id) && !kept.some((e) => Number(e.number) === Number(watch.episode));
    let list = kept;
    let justLoaded = false;
    if (!keptFits || lacksWanted) {
      try {
        list = await service.episodes(id);
        if (!Array.isArray(list)) throw new Error("the episode list is not a list");
      } catch (err) {
        logError("loading the episode list failed", err);
        if (disposed) return;
        if (!keptFits) {
          setListFailed(true);
          return;
        }
        list = kept;
      }
      if (disposed || !sameTitle(currentAnime()?.id, id)) return;
      if (list !== kept) {
        performance.mark("velmora:episodes-loaded");
        setCurrentEpisodes(list);
        justLoaded = true;
      }
    }
    if (!list) return;
    const { opening, translation } = chooseOpening(id, list, justLoaded, watch, getTitleTranslation(id), config().secondarySource);
    let episode = opening.kind === "episode" ? opening.episode : undefined;
    if (watch && sameTitle(watch.animeId, id)) resume = { titleId: Number(id), episode: Number(watch.episode), time: Number(watch.time) };
    if (episode && translation && resume && resume.time > 0) {
      // Watched to its end (the last 20 s, or inside its ending): the next
      // episode from its start, or this one from 0 when it is the last.
      let moments: SkipMoment[] = [];
      const asked = service.skips(id, Number(episode.number));
      // The same answer serves the choice's own moments below.
      openingMoments = { key: choiceKey(id, episode.number, translation.title), answer: asked };
      try {
        const all = await asked;
        moments = applicableMoments(Array.isArray(all) ? all : [], translation.title, skipsCategory());
      } catch (err) {
        logInfo("loading the skip moments failed", String((err as Error)?.message ?? err));
      }
      if (disposed || !sameTitle(currentAnime()?.id, id)) return;
      if (watchedToEnd(resume.time, Number(watch?.duration), endingMoment(moments, Number(watch?.duration)))) {
        const next = findNextEpisode(episode, list, translation.title);
        resume = { ...resume, time: 0 };
        if (next) episode = next;
      }
    }
    batch(() => {
      if (episode) {
        setCurrentEpisode(episode);
        setCurrentTranslation(translation);
      } else if (opening.kind === "none") {
        // The watch position names an episode the list lacks: nothing plays
        // until one is picked.
        setCurrentEpisode(undefined);
      }
      setOpened(true);
    });
  }

  // ---- Progress save -----------------------------------------------------------
  let lastSaved: { key: string; time: number } | undefined;
  function saveNow(): Promise<void> {
    const c = untrack(active);
    const position = untrack(engine.position);
    if (!c || !(position > 0)) return Promise.resolve();
    lastSaved = { key: c.key, time: Math.round(position) };
    return (
      service.save({
        title: c.title,
        episode: c.episode,
        translation: c.translation,
        position,
        duration: untrack(engine.duration),
      }) ?? Promise.resolve()
    );
  }
  function finalSave(): Promise<void> {
    const c = untrack(active);
    const position = untrack(engine.position);
    if (!c || !(position > 0)) return Promise.resolve();
    if (lastSaved && lastSaved.key === c.key && lastSaved.time === Math.round(position)) return Promise.resolve();
    return saveNow();
  }
  let saveTimer: ReturnType<typeof setInterval> | undefined;
  function restartSaveTimer(): void {
    clearInterval(saveTimer);
    saveTimer = setInterval(() => void saveNow(), SAVE_INTERVAL_MS);
  }

  // ---- A new choice --------------------------------------------------------------
  let generation = 0;
  /** The quality the session itself started last; a different one comes from the quality menu. */
  let startedQuality: Source | undefined;

  function newChoice(next: Choice & { key: string }): void {
    const previous = untrack(active);
    const carried = untrack(engine.position);
    void finalSave();
    const gen = ++generation;
    batch(() => {
      prompt.reset();
      cancelNextEpisode();
      startedQuality = undefined;
      setCurrentQualities([]);
      setCurrentQuality(undefined);
      setSkips(undefined);
      setActive(next);
    });
    restartSaveTimer();
    // Another translation of the same episode goes on where the old one was.
    const sameEpisode =
      previous && sameTitle(previous.title.id, next.title.id) && Number(previous.episode.number) === Number(next.episode.number);
    let startAt = 0;
    if (sameEpisode && carried > 0) startAt = carried;
    else if (resume && resume.titleId === Number(next.title.id) && resume.episode === Number(next.episode.number)) startAt = resume.time;
    loadMoments(next, gen);
    void resolve(next, gen, startAt);
  }

  function loadMoments(c: Choice & { key: string }, gen: number): void {
    const asked = openingMoments?.key === c.key ? openingMoments.answer : service.skips(c.title.id, Number(c.episode.number));
    openingMoments = undefined;
    asked
      .then((moments) => {
        if (disposed || gen !== generation) return;
        setSkips(applicableMoments(Array.isArray(moments) ? moments : [], c.translation.title, skipsCategory()));
      })
      .catch((err) => {
        if (disposed || gen !== generation) return;
        logInfo("loading the skip moments failed", String(err?.message ?? err));
        setSkips([]);
      });
  }

  async function resolve(c: Choice, gen: number, startAt: number): Promise<void> {
    setPlayerMessage(RESOLVING_MESSAGE);
    engine.stop();
    let list: Source[];
    performance.mark("velmora:sources-requested");
    try {
      list = await service.sources(Number(c.title.id), Number(c.episode.number), c.translation.title);
    } catch (err) {
      logError("resolving the sources failed", err);
      list = [];
    }
    // An answer for a choice that is no longer the current one changes nothing.
    if (disposed || gen !== generation) return;
    performance.mark("velmora:sources-resolved");
    const sorted = byQuality(list);
    const best = sorted[0];
    batch(() => {
      setPanelView(sorted.length === 0 ? "external" : "");
      startedQuality = best;
      setCurrentQualities(sorted);
      setCurrentQuality(best);
    });
    startStream(best?.src ?? "");
    if (best && startAt > 0) engine.seekTo(startAt);
    void Promise.resolve(service.activity(activityDetails(c.title), activityState(c.episode.number, c.translation.title))).catch(
      () => {},
    );
  }

  // The choice is followed by its key: a refreshed copy of the same title, or
  // the same translation picked again from another episode's list, starts nothing.
  const key = createMemo(() => {
    const title = currentAnime();
    const episode = currentEpisode();
    return title && episode ? choiceKey(title.id, episode.number, currentTranslation()?.title ?? "") : "";
  });
  createEffect(
    on([opened, key], ([isOpen, k]) => {
      if (!isOpen || !k) return;
      const title = untrack(currentAnime);
      const episode = untrack(currentEpisode);
      const translation = untrack(currentTranslation);
      if (!title || !episode) return;
      if (!translation) {
        // An episode picked while none was chosen at opening: its translation
        // is chosen the way the opening does (this runs again once it is set).
        const chosen = chooseTranslation(episode, getTitleTranslation(title.id), config().secondarySource);
        if (chosen) setCurrentTranslation(chosen);
        return;
      }
      if (!sameTitle(episode.anime_id, title.id)) return;
      if (untrack(active)?.key === k) return;
      newChoice({ title, episode, translation, key: k });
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
        // The user's choice: downloads take this quality from now on.
        if (Number(quality.quality) > 0 && !quality.offline) lastQuality.write(Number(quality.quality));
        engine.changeSource(quality.src);
        if (quality.src && quality.src !== "only_auth") setStarted(true);
      },
      { defer: true },
    ),
  );

  // ---- The skip prompt follows the position ----------------------------------
  createEffect(() => {
    const position = engine.position();
    const moments = skips();
    const isPlaying = playing();
    untrack(() => prompt.update(position, moments, isPlaying));
  });

  // ---- The next episode: offered from the ending, started after the end ------
  const [nextPending, setNextPending] = createSignal<Episode | undefined>(undefined);
  let nextTimer: ReturnType<typeof setTimeout> | undefined;
  function cancelNextEpisode(): void {
    clearTimeout(nextTimer);
    nextTimer = undefined;
    setNextPending(undefined);
  }
  const nextEpisode = createMemo(() => {
    const c = active();
    return c ? findNextEpisode(c.episode, currentEpisodes(), c.translation.title) : undefined;
  });
  function playNext(episode: Episode | undefined = untrack(nextEpisode)): void {
    cancelNextEpisode();
    if (episode) choose(episode);
  }
  const ending = createMemo(() => endingMoment(skips(), engine.duration()));
  const nextOffer = createMemo(() => {
    const next = nextEpisode();
    const m = ending();
    if (!next || !m || nextPending()) return undefined;
    return engine.position() >= m.from ? next : undefined;
  });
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

  // ---- The next episode's download, once this one is watched past its middle ---
  let downloadAsked = "";
  createEffect(() => {
    const position = engine.position();
    const duration = engine.duration();
    if (!(duration > 0) || !(position > duration / 2)) return;
    untrack(() => {
      const current = key();
      const title = currentAnime();
      const next = nextEpisode();
      if (downloadAsked === current || !title || !next || !service.download || !downloadNextEpisode.read()) return;
      downloadAsked = current;
      service.download(title, next).catch((err) => logInfo("the next episode's download failed", String(err?.message ?? err)));
    });
  });

  function choose(episode: Episode, translation?: Translation): void {
    batch(() => {
      setCurrentEpisode(episode);
      if (translation) setCurrentTranslation(translation);
    });
  }

  function dispose(): void {
    if (disposed) return;
    void finalSave();
    disposed = true;
    clearInterval(saveTimer);
    cancelNextEpisode();
    prompt.dispose();
  }
  onCleanup(dispose);

  return {
    open,
    listFailed,
    choose,
    choice: active,
    nextEpisode,
    nextPending,
    nextOffer,
    playNext,
    cancelNextEpisode,
    saveNow,
    finalSave,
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
