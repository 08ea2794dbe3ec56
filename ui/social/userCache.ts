// The user cache "users.json": every user record the friends lists and the
// profiles received, unique by `id`, newest merges first. Writes go through
// the per-file queue, like the title cache, so overlapping merges and stores
// never lose each other's users.
import type { User } from "../core/api-types";
import { queueFileTask } from "../core/fileQueue";
import { loadJsonFile, saveJsonFile } from "../core/storage";

export const USER_CACHE_FILE = "users.json";

function isUser(value: unknown): value is User {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

async function readUserCache(): Promise<User[]> {
  try {
    const value = await loadJsonFile<unknown>(USER_CACHE_FILE);
    return Array.isArray(value) ? value.filter(isUser) : [];
  } catch {
    return []; // missing or unreadable: already logged by the file store
  }
}

/**
 * A key holding "-" is an `id`; anything else is a user name. So a user
 * name that holds "-" is never found here.
 */
export async function findCachedUser(key: string): Promise<User | undefined> {
  const users = await readUserCache();
  return key.includes("-")
    ? users.find((user) => user.id === key)
    : users.find((user) => user.username === key);
}

/** Replaces the cached record of this user (or adds it), placing it last. */
export function storeCachedUser(user: User | null | undefined): Promise<void> {
  if (!isUser(user)) return Promise.resolve();
  return queueFileTask(USER_CACHE_FILE, async () => {
    const users = (await readUserCache()).filter((cached) => cached.id !== user.id);
    users.push(user);
    await saveJsonFile(USER_CACHE_FILE, users);
  });
}

/**
 * Puts the users the cache lacks in front of the cached ones, in list order.
 * Cached records are never replaced by a merge.
 */
export function mergeCachedUsers(list: readonly User[] | null | undefined): Promise<void> {
  if (!Array.isArray(list)) return Promise.resolve();
  return queueFileTask(USER_CACHE_FILE, async () => {
    const cached = await readUserCache();
    const known = new Set(cached.map((user) => user.id));
    const added: User[] = [];
    for (const user of list) {
      if (!isUser(user) || known.has(user.id)) continue;
      known.add(user.id); // a list naming one user twice still adds them once
      added.push(user);
    }
    if (added.length === 0) return;
    await saveJsonFile(USER_CACHE_FILE, [...added, ...cached]);
  });
}
