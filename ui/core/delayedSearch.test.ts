import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDelayedSearch } from "./delayedSearch";

function setup(answer: (text: string) => Promise<string[]> = async (text) => [text]) {
  const search = vi.fn(answer);
  const results: string[][] = [];
  const flags: boolean[] = [];
  const controller = createDelayedSearch<string[]>({
    search,
    onResult: (r) => results.push(r),
    onSearching: (on) => flags.push(on),
  });
  return { search, results, flags, controller, searching: () => flags[flags.length - 1] };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("delayed search", () => {
  it("sends one request for five letters typed in a burst, 1.5 s after the last", async () => {
    const s = setup();
    for (const text of ["н", "на", "нар", "нару", "наруто"]) {
      s.controller.input(text);
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(s.search).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(499);
    expect(s.search).not.toHaveBeenCalled();
    expect(s.searching()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.search).toHaveBeenCalledTimes(1);
    expect(s.search).toHaveBeenCalledWith("наруто");
    expect(s.results).toEqual([["наруто"]]);
    expect(s.searching()).toBe(false);
  });

  it("sends nothing when a letter is typed and deleted", async () => {
    const s = setup();
    s.controller.input("a");
    await vi.advanceTimersByTimeAsync(300);
    s.controller.input("");
    expect(s.searching()).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.search).not.toHaveBeenCalled();
    expect(s.searching()).toBe(false);
  });

  it("uses only the answer to the latest request sent", async () => {
    const pending = new Map<string, (r: string[]) => void>();
    const s = setup((text) => new Promise((resolve) => pending.set(text, resolve)));
    s.controller.input("ab");
    await vi.advanceTimersByTimeAsync(1500);
    s.controller.input("abc");
    await vi.advanceTimersByTimeAsync(1500);
    pending.get("abc")!(["new"]);
    await vi.advanceTimersByTimeAsync(0);
    pending.get("ab")!(["old"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.results).toEqual([["new"]]);
    expect(s.searching()).toBe(false);
  });

  it("keeps the flag on while a newer delay runs, and clears it on failure", async () => {
    const pending: ((r: string[]) => void)[] = [];
    const rejects: ((e: Error) => void)[] = [];
    const s = setup(() => new Promise((resolve, reject) => (pending.push(resolve), rejects.push(reject))));
    s.controller.input("ab");
    await vi.advanceTimersByTimeAsync(1500);
    s.controller.input("abc"); // typed while "ab" is under way
    pending[0](["ab-result"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.results).toEqual([["ab-result"]]);
    expect(s.searching()).toBe(true);
    await vi.advanceTimersByTimeAsync(1500);
    rejects[1](new Error("offline"));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.searching()).toBe(false);
    expect(s.results).toHaveLength(1);
  });

  it("ignores everything after it is disposed", async () => {
    const s = setup();
    s.controller.input("abc");
    s.controller.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.search).not.toHaveBeenCalled();
  });
});
