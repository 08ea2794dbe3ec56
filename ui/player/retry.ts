// When to try a lost stream again: soon at first, then less often, for as
// long as the stream is wanted. A retry can also be asked for at once (the
// network came back, or the viewer pressed the button).

/** Waits after the first failures; every later failure waits RETRY_EVERY_MS. */
export const RETRY_DELAYS_MS = [2000, 4000, 8000, 16_000] as const;
export const RETRY_EVERY_MS = 30_000;

/** The wait after the n-th failure in a row (n from 1). */
export function retryDelay(failures: number): number {
  return RETRY_DELAYS_MS[failures - 1] ?? RETRY_EVERY_MS;
}

export interface RetryClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const realClock: RetryClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export interface Retry {
  /** An attempt (or the first load) failed: the next one is planned. */
  failed(): void;
  /** Tries at once, when a failure is being waited out; otherwise nothing. */
  now(): void;
  /** The stream loads again: the count starts over. */
  succeeded(): void;
  /** Forgets everything planned (a new source, or the engine ends). */
  stop(): void;
  /** True from a failure until a success or a stop. */
  waiting(): boolean;
}

export function createRetry(attempt: () => void, clock: RetryClock = realClock): Retry {
  let failures = 0;
  let timer: unknown;
  let lost = false;

  const cancel = () => {
    if (timer !== undefined) clock.clearTimeout(timer);
    timer = undefined;
  };
  const run = () => {
    cancel();
    attempt();
  };

  return {
    failed() {
      lost = true;
      failures += 1;
      cancel();
      timer = clock.setTimeout(() => {
        timer = undefined;
        attempt();
      }, retryDelay(failures));
    },
    now() {
      if (lost) run();
    },
    succeeded() {
      lost = false;
      failures = 0;
      cancel();
    },
    stop() {
      lost = false;
      failures = 0;
      cancel();
    },
    waiting: () => lost,
  };
}
