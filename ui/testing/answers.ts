// Follows the service's answers as the page reads them, so a test can wait
// for the positive sign that an answer was handled (read in full, and every
// continuation waiting on it run) before it asserts what that answer changed,
// or that it changed nothing.
import { vi } from "vitest";
import { until } from "./fakeHost";

export interface AnswerWatch {
  /** Paths (below /api/, without the query) of the answers read in full and handled, in order. */
  handled: string[];
  /**
   * Waits until `count` answers for `path` have been read and handled; with
   * `authorization`, only answers to requests that carried that header count.
   */
  handledAt(path: string, count?: number, authorization?: string): Promise<void>;
}

const READERS = ["text", "json", "arrayBuffer", "blob", "formData"] as const;

/**
 * Wraps the global fetch for the rest of the test (the spy goes with the
 * test's mocks). An answer counts as handled one macrotask after its body was
 * read: by then the promise callbacks that were waiting on it have run.
 */
export function watchAnswers(apiBase: string): AnswerWatch {
  const handled: string[] = [];
  const auths: (string | undefined)[] = [];
  const realFetch = globalThis.fetch;
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const res = await realFetch(input, init);
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const full = url.split("?")[0];
    const path = full.startsWith(apiBase) ? full.slice(apiBase.length) : full;
    const auth = new Headers(input instanceof Request ? input.headers : init?.headers).get("authorization") ?? undefined;
    let recorded = false;
    const record = () =>
      setTimeout(() => {
        if (recorded) return;
        recorded = true;
        handled.push(path);
        auths.push(auth);
      }, 0);
    for (const name of READERS) {
      const read = res[name].bind(res) as () => Promise<unknown>;
      Object.defineProperty(res, name, {
        value: () => read().finally(record),
      });
    }
    return res;
  });
  return {
    handled,
    handledAt: (path, count = 1, authorization) =>
      until(
        () =>
          handled.filter((p, i) => p === path && (authorization === undefined || auths[i] === authorization)).length >=
          count,
        `the answer of ${path} to be handled`,
      ),
  };
}
