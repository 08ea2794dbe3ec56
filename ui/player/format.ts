// Texts of the player screen: the timeline tooltip, the time display, the
// share-moment text and the activity line.
import type { SkipMoment, Title } from "../core/api-types";
import { formatTime } from "../core/time";

/** `formatTime`, plus " (kind)" of the first moment that covers the time. */
export function formatTimeWithMoment(seconds: number, moments: readonly SkipMoment[] | undefined): string {
  const text = formatTime(seconds);
  const m = moments?.find((s) => s.from <= seconds && seconds <= s.to);
  return m ? `${text} (${m.momentType})` : text;
}

export const LOADING_TIME_TEXT = "загрузка...";

/** Whether the time display (and the big buttons) have something to show. */
export function timeKnown(position: number, duration: number, buffering: boolean): boolean {
  return !buffering && Number.isFinite(position) && position !== 0 && Number.isFinite(duration) && duration !== 0;
}

/** The share-moment text copied by a click on the time display. */
export function shareMomentText(p: {
  position: number;
  duration: number;
  titleName: string | undefined;
  episodeNumber: number | undefined;
  siteUrl: string;
}): string {
  let host = "";
  try {
    host = new URL(p.siteUrl).hostname;
  } catch {
    host = p.siteUrl;
  }
  return [
    `Момент: ${formatTime(Math.round(p.position))} / ${formatTime(Math.round(p.duration))}`,
    `Аниме: ${p.titleName ?? ""}`,
    `Эпизод: ${p.episodeNumber ?? ""}`,
    `Смотри на ${host}`,
  ].join("\n");
}

/** The activity line's details: "Смотрит " + up to 32 characters of the name,
 * " в 4К" (Cyrillic К) for a 4K title. */
export function activityDetails(title: Title | undefined): string {
  const name = [...String(title?.titles?.russian ?? "")].slice(0, 32).join("");
  return `Смотрит ${name}${title?.uhd === true ? " в 4К" : ""}`;
}

export function activityState(episodeNumber: number | undefined, translationTitle: string | undefined): string {
  return `${episodeNumber ?? ""} серия (${translationTitle ?? ""})`;
}
