// The typed search: every change restarts a delay, only the text standing
// when the delay ends is sent, and only the answer to the latest request sent
// is used.
export const SEARCH_DELAY_MS = 1500;

export interface DelayedSearchOptions<T> {
  /** Sends the request for a non-empty text. */
  search: (text: string) => Promise<T>;
  /** The answer to the latest request sent. */
  onResult: (result: T, text: string) => void;
  /** The searching flag: on from a change until its search settles. */
  onSearching: (searching: boolean) => void;
  onError?: (error: unknown) => void;
  delayMs?: number;
}

export interface DelayedSearch {
  /** A change of the field. */
  input(text: string): void;
  /** Cancels the pending delay and ignores answers still under way. */
  dispose(): void;
}

export function createDelayedSearch<T>(options: DelayedSearchOptions<T>): DelayedSearch {
  const delay = options.delayMs ?? SEARCH_DELAY_MS;
  let text = "";
  let timer: ReturnType<typeof setTimeout> | undefined;
  let latest = 0;
  let disposed = false;

  const settle = () => {
    // A change made while the request ran keeps the flag on until its own delay ends.
    if (timer === undefined) options.onSearching(false);
  };

  const fire = () => {
    timer = undefined;
    const query = text;
    if (query === "") {
      latest++; // an answer still under way belongs to a text that is gone
      options.onSearching(false);
      return;
    }
    const request = ++latest;
    let answer: Promise<T>;
    try {
      answer = Promise.resolve(options.search(query));
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.then(
      (result) => {
        if (disposed || request !== latest) return;
        settle();
        options.onResult(result, query);
      },
      (error) => {
        if (disposed || request !== latest) return;
        settle();
        options.onError?.(error);
      },
    );
  };

  return {
    input(value: string) {
      if (disposed) return;
      text = value;
      if (timer !== undefined) clearTimeout(timer);
      options.onSearching(true);
      timer = setTimeout(fire, delay);
    },
    dispose() {
      disposed = true;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}
