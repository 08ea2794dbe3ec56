// One check of the library's titles for new episodes: the titles one at a
// time, a short pause between them, the remembered state in one file per
// check, then the notifications.
import type { Episode, Title } from "../core/api-types";
import { checkTitle, noticesFor, readSeenTitle, type Announcement, type NoticeText, type SeenTitle } from "./rules";

/** The file of what was seen, per user name and title id. */
export const SEEN_FILE = "new-episodes.json";
/** How many of the library's titles (newest first) a check looks at. */
export const MAX_TITLES = 20;
/** The pause between two titles' requests. */
export const TITLE_GAP_MS = 300;

export interface CheckDeps {
  recentlyWatched(): Promise<unknown>;
  episodes(animeId: number): Promise<Episode[]>;
  titles(ids: number[]): Promise<Title[]>;
  /** The user's translation for a title ("" for none). */
  translationOf(animeId: number): string;
  loadSeen(): Promise<unknown>;
  saveSeen(value: Record<string, Record<string, SeenTitle>>): Promise<void>;
  show(notice: NoticeText): Promise<unknown>;
  pause(ms: number): Promise<void>;
  /** False once the check no longer counts (signed out, another user, turned off). */
  stillCurrent(): boolean;
  log(what: string, err?: unknown): void;
}

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

function titleName(title: Title | undefined, id: number): string {
  const names = isRecord(title?.titles) ? title!.titles : {};
  for (const key of ["russian", "english", "japanese"]) {
    const v = names[key];
    if (typeof v === "string" && v.trim() !== "") return v;
  }
  return `#${id}`;
}

/** Runs one check for `username`; resolves with the notifications shown. */
export async function runCheck(username: string, deps: CheckDeps): Promise<NoticeText[]> {
  let ids: number[];
  try {
    const list = await deps.recentlyWatched();
    if (!Array.isArray(list)) throw new Error("episodes/saves/recently answered without a list");
    ids = list.map(Number).filter((id) => Number.isInteger(id) && id > 0).slice(0, MAX_TITLES);
  } catch (err) {
    deps.log("checking for new episodes: the library could not be read", err);
    return [];
  }
  if (!deps.stillCurrent() || ids.length === 0) return [];

  let file: Record<string, unknown> = {};
  try {
    const read = await deps.loadSeen();
    if (isRecord(read)) file = read;
  } catch {
    // No file yet (or a broken one): every title counts as seen for the first time.
  }
  const before = isRecord(file[username]) ? (file[username] as Record<string, unknown>) : {};
  const mine: Record<string, SeenTitle> = {};
  for (const [key, value] of Object.entries(before)) {
    const seen = readSeenTitle(value);
    if (seen) mine[key] = seen;
  }

  const announcements: Announcement[] = [];
  for (const [i, id] of ids.entries()) {
    if (i > 0) await deps.pause(TITLE_GAP_MS);
    if (!deps.stillCurrent()) return [];
    let episodes: Episode[];
    try {
      episodes = await deps.episodes(id);
      if (!Array.isArray(episodes)) throw new Error("the episode list is not a list");
    } catch (err) {
      deps.log(`checking title ${id} for new episodes failed`, err);
      continue;
    }
    if (!deps.stillCurrent()) return [];
    const result = checkTitle(id, mine[String(id)], episodes, deps.translationOf(id));
    if (result.seen) mine[String(id)] = result.seen;
    if (result.announce) announcements.push(result.announce);
  }
  if (!deps.stillCurrent()) return [];

  // Other users' parts stay as they were; checks never overlap, so nothing else writes the file meanwhile.
  const next: Record<string, Record<string, SeenTitle>> = {};
  for (const [user, part] of Object.entries(file)) if (isRecord(part)) next[user] = part as Record<string, SeenTitle>;
  next[username] = mine;
  await deps.saveSeen(next);
  if (announcements.length === 0 || !deps.stillCurrent()) return [];

  const names = new Map<number, string>();
  try {
    const titles = await deps.titles(announcements.map((a) => a.animeId));
    for (const a of announcements) names.set(a.animeId, titleName(Array.isArray(titles) ? titles.find((t) => isRecord(t) && Number(t.id) === a.animeId) : undefined, a.animeId));
  } catch (err) {
    deps.log("the names of titles with new episodes could not be read", err);
    for (const a of announcements) names.set(a.animeId, `#${a.animeId}`);
  }
  if (!deps.stillCurrent()) return [];
  const notices = noticesFor(announcements, names);
  for (const notice of notices) {
    try {
      await deps.show(notice);
    } catch (err) {
      deps.log("showing a notification failed", err);
    }
  }
  return notices;
}
