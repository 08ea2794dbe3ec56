// Which episode and translation the player opens on, and which comes next.
import type { Episode, Translation } from "../core/api-types";
import type { WatchSave } from "../core/state";
import { orderTranslations } from "./teams";

/** The first episode numbered one above the current one that has the translation. */
export function findNextEpisode(
  current: Episode | undefined,
  episodes: readonly Episode[] | undefined,
  translationTitle: string | undefined,
): Episode | undefined {
  const n = Number(current?.number ?? 0);
  return episodes?.find(
    (e) => Number(e.number) === n + 1 && (e.translations ?? []).some((t) => t?.translation?.title === translationTitle),
  );
}

/** The preferred title if the episode has it, else the first after ordering by the preferred teams. */
export function chooseTranslation(episode: Episode, preferred: string, secondarySource?: string): Translation | undefined {
  const ordered = orderTranslations(
    (episode.translations ?? []).map((t) => t?.translation).filter((t): t is Translation => !!t),
    secondarySource,
  );
  return ordered.find((t) => t.title === preferred) ?? ordered[0];
}

export type OpeningChoice =
  | { kind: "episode"; episode: Episode }
  /** The watch position names an episode the list lacks: nothing is chosen. */
  | { kind: "none" }
  /** Keep the current episode and translation. */
  | { kind: "keep" };

/** The episode the screen opens on. */
export function chooseOpeningEpisode(
  titleId: number,
  episodes: readonly Episode[],
  justLoaded: boolean,
  watch: WatchSave | undefined,
): OpeningChoice {
  if (watch && Number(watch.animeId) === Number(titleId)) {
    const e = episodes.find((x) => Number(x.number) === Number(watch.episode) && Number(x.anime_id) === Number(watch.animeId));
    return e ? { kind: "episode", episode: e } : { kind: "none" };
  }
  if (justLoaded) return episodes.length > 0 ? { kind: "episode", episode: episodes[0] } : { kind: "none" };
  return { kind: "keep" };
}

/**
 * The episode and translation the screen opens on (before a resume at an
 * episode's end moves on to the next one). Asked both by the screen's opening
 * and by the press that opens it, which asks for the sources ahead.
 */
export function chooseOpening(
  titleId: number,
  episodes: readonly Episode[],
  justLoaded: boolean,
  watch: WatchSave | undefined,
  preferredTranslation: string,
  secondarySource?: string,
): { opening: OpeningChoice; translation: Translation | undefined } {
  const opening = chooseOpeningEpisode(titleId, episodes, justLoaded, watch);
  const translation = opening.kind === "episode" ? chooseTranslation(opening.episode, preferredTranslation, secondarySource) : undefined;
  return { opening, translation };
}

/** How near the end a saved position counts as watched through. */
export const END_MARGIN_S = 20;

/** Whether a saved position counts as the end of the episode: within its
 * last 20 s, or inside its ending moment. */
export function watchedToEnd(time: number, duration: number, ending: { from: number; to: number } | undefined): boolean {
  if (duration > 0 && Number.isFinite(duration) && time >= duration - END_MARGIN_S) return true;
  return !!ending && time >= ending.from && time <= ending.to;
}
