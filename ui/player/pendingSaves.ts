// Progress saves that could not reach the service (the network was down)
// are kept, the newest one per episode, in memory and in a file of the file
// store, and sent again as soon as a request gets through. Saves of one
// episode go out one at a time, in the order they were made, so an older
// save never lands after a newer one.
import type { WatchSaveBody } from "../core/api-types";
import { ApiError, onServiceAnswered } from "../core/api";
import { saveProgress } from "../core/endpoints";
import { queueFileTask } from "../core/fileQueue";
import { logInfo } from "../core/log";
import { loadJsonFile, saveJsonFile } from "../core/storage";

export const PENDING_SAVES_FILE = "pending-saves.json";

/** A save and when it was made (ms since the epoch). */
export interface PendingSave {
  body: WatchSaveBody;
  at: number;
}

export interface SaveQueueDeps {
  send(body: WatchSaveBody): Promise<unknown>;
  /** The saves kept by an earlier run. */
  load(): Promise<PendingSave[]>;
  /** Keeps the unsent saves for a later run. */
  store(saves: PendingSave[]): Promise<void>;
  now(): number;
}

const episodeKey = (b: WatchSaveBody) => `${b.anime_id}:${b.number}`;

/** Whether a failed save is worth sending again: no answer, or the service failed. */
function worthRetrying(err: unknown): boolean {
  const status = err instanceof ApiError ? err.status : undefined;
  return status === undefined || status >= 500;
}

function isPendingSave(v: unknown): v is PendingSave {
  const p = v as PendingSave;
  return (
    !!p &&
    typeof p === "object" &&
    typeof p.at === "number" &&
    !!p.body &&
    typeof p.body === "object" &&
    typeof p.body.time === "number" &&
    typeof p.body.translation === "string"
  );
}

export class SaveQueue {
  /** The newest save not yet sent, per episode. */
  private readonly latest = new Map<string, PendingSave>();
  /** Episodes with a save on its way. */
  private readonly sending = new Set<string>();
  /** The save on its way, per episode. */
  private readonly inFlight = new Map<string, PendingSave>();
  /** Who waits for a save to be answered. */
  private readonly waiters = new Map<PendingSave, Array<() => void>>();
  /** When the newest save of each episode was made in this run. */
  private readonly madeAt = new Map<string, number>();
  private restoring: Promise<void> | undefined;
  /** Whether the file may hold saves (so a change must be written). */
  private stored = false;

  constructor(private readonly deps: SaveQueueDeps) {}

  /** A new save of an episode: it replaces any unsent one of that episode.
   * Settles once the service has answered it (or it failed and is kept), so
   * a closing window can wait for its last save. */
  submit(body: WatchSaveBody): Promise<void> {
    const key = episodeKey(body);
    const at = Math.max(this.deps.now(), (this.madeAt.get(key) ?? 0) + 1);
    this.madeAt.set(key, at);
    const save = { body, at };
    const replaced = this.latest.get(key);
    const settled = new Promise<void>((resolve) => {
      // An unsent save that is not on its way yet is replaced by this one:
      // whoever waits for it now waits for this one.
      const waiting = replaced && replaced !== this.inFlight.get(key) ? this.waiters.get(replaced) ?? [] : [];
      if (replaced) this.waiters.delete(replaced);
      this.waiters.set(save, [...waiting, resolve]);
    });
    this.latest.set(key, save);
    this.pump(key);
    void this.restore();
    return settled;
  }

  private settle(save: PendingSave): void {
    for (const resolve of this.waiters.get(save) ?? []) resolve();
    this.waiters.delete(save);
  }

  /** A request got through: every kept save is sent. */
  flush(): void {
    void this.restore().then(() => {
      for (const key of this.latest.keys()) this.pump(key);
    });
  }

  /** The saves not yet sent (oldest episode first). */
  pending(): PendingSave[] {
    return [...this.latest.values()];
  }

  /** Takes in, once per run, the saves an earlier run could not send; a save
   * made since for the same episode is newer and wins. */
  restore(): Promise<void> {
    this.restoring ??= this.deps
      .load()
      .catch(() => [])
      .then((saved) => {
        if (!Array.isArray(saved)) return;
        for (const p of saved.filter(isPendingSave)) {
          const key = episodeKey(p.body);
          if (p.at <= (this.madeAt.get(key) ?? 0)) continue;
          this.stored = true;
          this.madeAt.set(key, p.at);
          this.latest.set(key, p);
        }
      });
    return this.restoring;
  }

  private pump(key: string): void {
    if (this.sending.has(key)) return;
    const save = this.latest.get(key);
    if (!save) return;
    this.sending.add(key);
    this.inFlight.set(key, save);
    this.deps.send(save.body).then(
      () => {
        this.sending.delete(key);
        this.inFlight.delete(key);
        this.settle(save);
        if (this.latest.get(key) === save) this.latest.delete(key);
        if (this.stored) this.persist();
        // A newer save made meanwhile goes next; and the way is open for the rest.
        this.flush();
      },
      (err) => {
        this.sending.delete(key);
        this.inFlight.delete(key);
        this.settle(save);
        if (!worthRetrying(err)) {
          logInfo("the service refused a progress save", String(err?.message ?? err));
          if (this.latest.get(key) === save) this.latest.delete(key);
          if (this.stored) this.persist();
          this.pump(key);
          return;
        }
        logInfo("a progress save is kept until the service answers", String(err?.message ?? err));
        this.persist();
      },
    );
  }

  private persist(): void {
    const saves = this.pending();
    this.stored = saves.length > 0;
    void this.deps.store(saves);
  }
}

export const saveQueue = new SaveQueue({
  send: saveProgress,
  load: () => loadJsonFile<PendingSave[]>(PENDING_SAVES_FILE),
  store: (saves) => queueFileTask(PENDING_SAVES_FILE, () => saveJsonFile(PENDING_SAVES_FILE, saves)),
  now: () => Date.now(),
});

// Whatever request gets an answer shows the way to the service is open again.
onServiceAnswered(() => saveQueue.flush());
