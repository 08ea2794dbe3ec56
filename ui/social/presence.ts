// One line of what a user is doing now, from their presence records.
import type { Presence } from "../core/api-types";
import { formatTime } from "../core/time";

/** A record older than this many seconds only says the user is online. */
export const PRESENCE_FRESH_SECONDS = 30;

const seconds = (value: unknown): number => (typeof value === "string" && value.trim() !== "" ? Number(value) : typeof value === "number" ? value : NaN);

/**
 * The latest record of `username` (of anyone when no name is given):
 * "" without one, "онлайн" when it is more than 30 s old, else what they watch.
 */
export function presenceText(list: readonly Presence[] | null | undefined, username?: string, now = Date.now() / 1000): string {
  if (!Array.isArray(list)) return "";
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
  if (!latest) return "";
  if (!(now - latestAt <= PRESENCE_FRESH_SECONDS)) return "онлайн";
  const time = latest.time === undefined || latest.time === null ? 0 : latest.time;
  return `смотрит ${latest.anime_title ?? ""}, ${latest.episode ?? ""} серия, ${latest.translation ?? ""}, ${formatTime(time)}`;
}
