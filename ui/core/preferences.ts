// Every key the UI keeps in the local store, in one table: its name, how a
// stored text is read (the default for an absent one, the range, what an odd
// text means) and what text a value is written as. No other module spells a
// key; each reads and writes through its entry here.
//
// Adding a key: one `preference(...)` below, one row in `PREFERENCES`, and
// its cases in preferences.test.ts.
import { getStoredValue, setStoredValue } from "./storage";
import { logError } from "./log";

export interface Preference<T> {
  /** The key in the local store. */
  readonly key: string;
  /** The value in force for a stored text (null: the key is absent). */
  parse(stored: string | null): T;
  /** The text stored for a value. */
  format(value: T): string;
  /** The stored text itself, null when absent. */
  stored(): string | null;
  /** The value in force now. */
  read(): T;
  /** Stores `value`; false when the store refused it (the old value stays in force). */
  write(value: T): boolean;
}

function preference<T>(key: string, parse: (stored: string | null) => T, format: (value: T) => string): Preference<T> {
  return {
    key,
    parse,
    format,
    stored: () => getStoredValue(key),
    read() {
      try {
        return parse(getStoredValue(key));
      } catch (error) {
        logError(`reading the preference ${key} failed`, error);
        return parse(null);
      }
    },
    write: (value) => setStoredValue(key, format(value)),
  };
}

/** A flag stored as "true" for on and the empty text for off; on when longer than one character. */
const longIsOn = (stored: string | null): boolean => (stored ?? "").length > 1;
const onAsTrue = (on: boolean): string => (on ? "true" : "");
const plainText = (stored: string | null): string => stored ?? "";
const asIs = (text: string): string => text;

// ---- player ----

export const DEFAULT_VOLUME = 75;

/** Percent 0..100: 75 when absent or no number, 0 for an empty text, else clamped. */
export const volume = preference<number>(
  "volume",
  (stored) => {
    if (stored === null) return DEFAULT_VOLUME;
    if (stored.trim() === "") return 0;
    const v = Number(stored);
    if (!Number.isFinite(v)) return DEFAULT_VOLUME;
    return Math.min(100, Math.max(0, v));
  },
  (v) => String(Math.min(100, Math.max(0, v))),
);

export const SKIP_TIME_DEFAULT = 80;
export const SKIP_TIME_MIN = 10;
export const SKIP_TIME_MAX = 300;

/** Seconds of the manual skip: the stored number within 10..300, else 80. Written unchecked. */
export const skipTime = preference<number>(
  "skipTime",
  (stored) => {
    const n = stored === null || stored.trim() === "" ? 0 : Number(stored);
    if (!Number.isFinite(n) || n > SKIP_TIME_MAX || n < SKIP_TIME_MIN) return SKIP_TIME_DEFAULT;
    return n;
  },
  (n) => String(n),
);

export type SkipsCategory = "none" | "verified" | "all";
const SKIPS_CATEGORIES: readonly string[] = ["none", "verified", "all"];

/** The manual skip's seconds in force. */
export const getSkipTime = (): number => skipTime.read();

/** Which opening/ending moments are offered; anything but the three names reads as "verified". */
export const skipsCategory = preference<SkipsCategory>(
  "skips_category",
  (stored) => (stored !== null && SKIPS_CATEGORIES.includes(stored) ? (stored as SkipsCategory) : "verified"),
  asIs,
);

/** The skip panel's last choices, newest first, empty entries dropped. */
export const skipHistory = preference<string[]>(
  "skip_module_last_actions",
  (stored) => (stored ? stored.split(",").filter((entry) => entry !== "") : []),
  (entries) => entries.join(","),
);

/** The playback speeds the player offers. */
export const SPEEDS: readonly number[] = [0.25, 0.5, 1, 1.25, 1.5, 2];

/** The playback speed, kept across episodes and runs: one of the offered speeds, else 1. */
export const playbackSpeed = preference<number>(
  "playback_speed",
  (stored) => (stored !== null && stored.trim() !== "" && SPEEDS.includes(Number(stored)) ? Number(stored) : 1),
  (speed) => String(speed),
);

/** The alternative connection: on when longer than one character. Source
 * resolution sends the stored text itself (`stored()`, absent as ""). */
export const altConnection = preference<boolean>("player_alt_conn", longIsOn, onAsTrue);

/** The favourite translation's title, "" when absent. */
export const favouriteTranslation = preference<string>("fav_trans", plainText, asIs);

const TITLE_TRANSLATION_PREFIX = "translation_";

/** The translation last chosen for one title, "" when absent. */
export function titleTranslation(titleId: number | string): Preference<string> {
  return preference<string>(`${TITLE_TRANSLATION_PREFIX}${String(titleId)}`, plainText, asIs);
}

/** The translation last chosen for a title, else the favourite, else "". */
export function getTitleTranslation(titleId: number | string): string {
  return titleTranslation(titleId).read() || favouriteTranslation.read();
}

export function setTitleTranslation(titleId: number | string, translation: string): boolean {
  return titleTranslation(titleId).write(translation);
}

// ---- downloads ----

/** Download the next episode of a series once one is watched past its middle; off unless stored. */
export const downloadNextEpisode = preference<boolean>("offline_next_episode", longIsOn, onAsTrue);

/** The quality (picture height) last chosen in the player's quality menu; undefined when none is stored. */
export const lastQuality = preference<number | undefined>(
  "last_quality",
  (stored) => {
    const n = stored === null || stored.trim() === "" ? NaN : Number(stored);
    return Number.isInteger(n) && n > 0 ? n : undefined;
  },
  (n) => (n === undefined ? "" : String(n)),
);

// ---- shell ----

/** Whether the Discord activity is shown: on while the stored text is at most one character. */
export const discordActivityShown = preference<boolean>(
  "discord_rich_presence_disabled",
  (stored) => !longIsOn(stored),
  (shown) => onAsTrue(!shown),
);

/** Whether new episodes of the library's titles are announced: on unless the stored text is longer than one character. */
export const newEpisodeNotices = preference<boolean>(
  "episode_notifications_disabled",
  (stored) => !longIsOn(stored),
  (on) => onAsTrue(!on),
);

// ---- catalogue ----

export interface RecentSearch {
  anime_id: number;
  title: string;
  pic: string;
}

export const MAX_RECENT_SEARCHES = 5;

const isRecentSearch = (value: unknown): value is RecentSearch =>
  value !== null && typeof value === "object" && Number.isFinite(Number((value as RecentSearch).anime_id));

/** The last titles opened from cards and search, newest first; [] when absent or not a list. */
export const recentSearches = preference<RecentSearch[]>(
  "search_recent",
  (stored) => {
    if (stored === null || stored === "") return [];
    let value: unknown;
    try {
      value = JSON.parse(stored);
    } catch {
      value = undefined;
    }
    if (!Array.isArray(value)) {
      logError("the stored recent searches are not a valid list");
      return [];
    }
    return value.filter(isRecentSearch);
  },
  (list) => JSON.stringify(list),
);

// ---- session ----

/** The protected local copy of one session token (the session reads and writes the text as is). */
export function tokenCopy(name: "access" | "refresh" | "refreshTime"): Preference<string | null> {
  return preference<string | null>(`${name}auth_token`, (stored) => stored, (text) => text ?? "");
}

/** Every fixed key, for the table's tests; `titleTranslation` adds one key per title. */
export const PREFERENCES: readonly Preference<unknown>[] = [
  volume,
  skipTime,
  skipsCategory,
  skipHistory,
  playbackSpeed,
  altConnection,
  favouriteTranslation,
  discordActivityShown,
  newEpisodeNotices,
  recentSearches,
  downloadNextEpisode,
  lastQuality,
  tokenCopy("access"),
  tokenCopy("refresh"),
  tokenCopy("refreshTime"),
] as Preference<unknown>[];
