// Local persistence: JSON files in the host's file store, and the local
// store (the web view's key/value store of texts) mirrored to
// "local-storage.json".
import { invoke } from "./host";
import { createListeners } from "./listeners";
import { logError } from "./log";

export const MIRROR_FILE = "local-storage.json";

/**
 * Reads begun at start-up ahead of their callers, so the first screens do not
 * wait for one file after another: the first `loadJsonFile` of such a file
 * takes its read. A write of the file drops it (no caller sees content older
 * than a write it follows), and whatever nobody took is dropped after a while.
 */
const earlyReads = new Map<string, Promise<unknown>>();
export const EARLY_READ_LIFETIME = 5000;

export function readJsonFilesEarly(filenames: readonly string[]): void {
  for (const filename of filenames) {
    if (earlyReads.has(filename)) continue;
    let read: Promise<unknown>;
    try {
      read = invoke("read_json", { filename });
    } catch {
      continue; // no host: the caller's own read reports it
    }
    read.catch(() => {}); // the caller that takes it sees the failure
    earlyReads.set(filename, read);
    setTimeout(() => {
      if (earlyReads.get(filename) === read) earlyReads.delete(filename);
    }, EARLY_READ_LIFETIME);
  }
}

/** Writes `value` as JSON with two-space indentation; never rejects. */
export async function saveJsonFile(filename: string, value: unknown): Promise<void> {
  earlyReads.delete(filename);
  try {
    const data = JSON.stringify(value, null, 2);
    if (data === undefined) throw new Error("value cannot be written as JSON");
    await invoke("write_json", { filename, data });
  } catch (err) {
    logError(`writing ${filename} failed`, err);
  }
}

/** Reads and parses a JSON file; rejects (after logging) on a host or parse error. */
export async function loadJsonFile<T = unknown>(filename: string): Promise<T> {
  let text: unknown;
  const early = earlyReads.get(filename);
  earlyReads.delete(filename);
  try {
    text = await (early ?? invoke("read_json", { filename }));
  } catch (err) {
    logError(`reading ${filename} failed`, err);
    throw err;
  }
  try {
    if (typeof text !== "string") throw new Error("the host answered with something other than text");
    return JSON.parse(text) as T;
  } catch (err) {
    // The parser's message may quote the file; name only the file.
    logError(`${filename} is not valid JSON`);
    throw err;
  }
}

function store(): Storage {
  return window.localStorage;
}

/** Snapshot of every entry of the local store, in the store's key order. */
export function snapshotStore(): Record<string, string> {
  const s = store();
  const out: Record<string, string> = {};
  for (let i = 0; i < s.length; i++) {
    const key = s.key(i);
    if (key === null) continue;
    const value = s.getItem(key);
    if (value !== null) out[key] = value;
  }
  return out;
}

/** Last mirror write started; tests and shutdown code may wait for it. */
let lastMirrorWrite: Promise<void> = Promise.resolve();

export function mirrorWritten(): Promise<void> {
  return lastMirrorWrite;
}

/**
 * Sets a key in the local store, then starts (without waiting) a rewrite of
 * the whole mirror file. False when the local store refused the value (it
 * then keeps the old one); a failed mirror write is only logged.
 */
export function setStoredValue(key: string, value: string): boolean {
  try {
    store().setItem(key, value);
  } catch (err) {
    logError(`storing ${key} failed`, err);
    return false;
  }
  let snapshot: Record<string, string>;
  try {
    snapshot = snapshotStore();
  } catch (err) {
    logError("reading the local store for its mirror failed", err);
    return true;
  }
  lastMirrorWrite = saveJsonFile(MIRROR_FILE, snapshot);
  return true;
}

/** Raw read of a key; null when absent or unreadable. */
export function getStoredValue(key: string): string | null {
  try {
    return store().getItem(key);
  } catch (err) {
    logError(`reading ${key} failed`, err);
    return null;
  }
}

const restoreListeners = createListeners("a restore listener");

/** Called after every restore that copied something (the token store re-reads its copies). */
export const onStoreRestored = restoreListeners.add;

/**
 * Copies every member of "local-storage.json" into the local store, in the
 * file's order, without mirrored writes. A missing or invalid file restores
 * nothing; an error while copying ends the copy and keeps what was copied.
 */
export async function restoreStoredValues(): Promise<void> {
  let data: unknown;
  try {
    data = await loadJsonFile(MIRROR_FILE);
  } catch {
    return; // already logged
  }
  if (data === null || typeof data !== "object" || Array.isArray(data)) {
    logError(`${MIRROR_FILE} does not hold an object; nothing restored`);
    return;
  }
  let copied = 0;
  try {
    for (const [key, value] of Object.entries(data as Record<string, unknown>)) {
      if (typeof value !== "string") throw new Error(`the value of ${key} is not a text`);
      store().setItem(key, value);
      copied++;
    }
  } catch (err) {
    logError("restoring the local store stopped", err);
  }
  if (copied > 0) restoreListeners.emit();
}

/** The key's value parsed as JSON; undefined when absent or not valid JSON. */
export function readStoredJson<T = unknown>(key: string): T | undefined {
  const raw = getStoredValue(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as T;
  } catch {
    logError(`the stored value of ${key} is not valid JSON`);
    return undefined;
  }
}
