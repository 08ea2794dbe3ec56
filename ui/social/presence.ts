// One line of what a user is doing now, from their presence records.
import type { Presence } from "../core/api-types";
import { formatTime } from "../core/time";

/** A record older than this many seconds only says the user is online. */
export const PRESENCE_FRESH_SECONDS = 30;

const seconds = (value: unknown): number => (typeof value === "string" && value.trim() !== "" ? Number(value) : typeof value === "number" ? value : NaN);

export interface Activity {
  text: string;
  /** The title being watched, when the line says so and the record names it. */
  animeId?: number;
}

const titleId = (value: unknown): number | undefined => {
  const id = typeof value === "string" && /^\d+$/.test(value.trim()) ? Number(value) : value;
  return typeof id === "number" && Number.isSafeInteger(id) && id > 0 ? id : undefined;
};

/**
 * The latest record of `username` (of anyone when no name is given):
 * "" without one, "онлайн" when it is more than 30 s old, else what they watch.
 */
export function presenceText(list: readonly Presence[] | null | undefined, username?: string, now = Date.now() / 1000): string {
  return presenceActivity(list, username, now).text;
}

/** The activity line of `presenceText` with the id of the title being watched, when known. */
export function presenceActivity(list: readonly Presence[] | null | undefined, username?: string, now = Date.now() / 1000): Activity {
  if (!Array.isArray(list)) return { text: "" };
  let latest: Presence | undefined;
  let latestAt = -Infinity;
  for (const record of list) {
    if (!record || typeof record !== "object") continue;
    if (username !== undefined && record.username !== username) continue;
    const at = seconds(record.updated_at);
    if (latest === undefined || at > latestAt) {
      latest = record;
      latestAt = Number.isNaN(at) ? -Infinity : at;
    }
  }
  if (!latest) return { text: "" };
  if (!(now - latestAt <= PRESENCE_FRESH_SECONDS)) return { text: "онлайн" };
  const time = latest.time === undefined || latest.time === null ? 0 : latest.time;
  const text = `смотрит ${latest.anime_title ?? ""}, ${latest.episode ?? ""} серия, ${latest.translation ?? ""}, ${formatTime(time)}`;
  const animeId = titleId(latest.anime_id);
  return animeId === undefined ? { text } : { text, animeId };
}
