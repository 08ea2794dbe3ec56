// The title cache "animes.json": every title record received, unique by `id`,
// newest merges first. Writes go through the per-file queue so that
// overlapping merges and stores never lose each other's titles.
import type { Title } from "../core/api-types";
import { loadJsonFile, saveJsonFile } from "../core/storage";
import { queueFileTask } from "../core/fileQueue";

export const TITLE_CACHE_FILE = "animes.json";

function isRecord(value: unknown): value is Title {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

async function readTitleCache(): Promise<Title[]> {
  try {
    const value = await loadJsonFile<unknown>(TITLE_CACHE_FILE);
    return Array.isArray(value) ? value.filter(isRecord) : [];
  } catch {
    return []; // missing or unreadable: already logged by the file store
  }
}

/** The first cached record whose `id` equals `id` as a number. */
export async function findCachedTitle(id: number | string): Promise<Title | undefined> {
  const wanted = Number(id);
  const titles = await readTitleCache();
  return titles.find((title) => Number(title.id) === wanted);
}

/** Replaces the cached record of this title (or adds it), placing it last. */
export function storeCachedTitle(title: Title | null | undefined): Promise<void> {
  if (!isRecord(title)) return Promise.resolve();
  return queueFileTask(TITLE_CACHE_FILE, async () => {
    const id = Number(title.id);
    const titles = (await readTitleCache()).filter((cached) => Number(cached.id) !== id);
    titles.push(title);
    await saveJsonFile(TITLE_CACHE_FILE, titles);
  });
}

/**
 * Puts the titles the cache lacks in front of the cached ones, in list order.
 * Cached records are never replaced by a merge.
 */
export function mergeCachedTitles(list: readonly Title[] | null | undefined): Promise<void> {
  if (!Array.isArray(list)) return Promise.resolve();
  return queueFileTask(TITLE_CACHE_FILE, async () => {
    const cached = await readTitleCache();
    const known = new Set(cached.map((title) => Number(title.id)));
    const added: Title[] = [];
    for (const title of list) {
      if (!isRecord(title)) continue;
      const id = Number(title.id);
      if (known.has(id)) continue;
      known.add(id); // a list naming one title twice still adds it once
      added.push(title);
    }
    if (added.length === 0) return; // the content would stay as it is
    await saveJsonFile(TITLE_CACHE_FILE, [...added, ...cached]);
  });
}
