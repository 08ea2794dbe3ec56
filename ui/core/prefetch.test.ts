import { describe, expect, it, vi } from "vitest";
import { createPrefetch, PREFETCH_MAX_AGE_MS } from "./prefetch";

describe("createPrefetch", () => {
  type Step = ["start", string] | ["take", string, string | undefined] | ["wait", number];
  it.each<[string, Step[], number]>([
    ["a started answer is taken once", [["start", "7"], ["take", "7", "7#1"], ["take", "7", undefined]], 1],
    ["another key gets nothing and drops the held answer", [["start", "7"], ["take", "8", undefined], ["take", "7", undefined]], 1],
    ["a second start for the same key keeps the request under way", [["start", "7"], ["start", "7"], ["take", "7", "7#1"]], 1],
    ["a start for another key replaces the held one", [["start", "7"], ["start", "8"], ["take", "8", "8#2"]], 2],
    ["an answer held too long is not taken", [["start", "7"], ["wait", PREFETCH_MAX_AGE_MS], ["take", "7", undefined]], 1],
    ["after too long a start asks again", [["start", "7"], ["wait", PREFETCH_MAX_AGE_MS], ["start", "7"], ["take", "7", "7#2"]], 2],
  ])("%s", async (_name, steps, requests) => {
    let clock = 0;
    let count = 0;
    const load = vi.fn(async (key: string) => `${key}#${++count}`);
    const p = createPrefetch(load, () => clock);
    for (const step of steps) {
      if (step[0] === "start") p.start(step[1]);
      else if (step[0] === "wait") clock += step[1];
      else expect(await p.take(step[1])).toBe(step[2]);
    }
    expect(load).toHaveBeenCalledTimes(requests);
  });

  it("a failed request reaches the taker, and one never taken is dropped quietly", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    const p = createPrefetch<string>(async () => {
      throw new Error("offline");
    });
    p.start("1");
    await expect(p.take("1")).rejects.toThrow("offline");
    p.start("2");
    p.start("3");
    await new Promise((r) => setTimeout(r, 10));
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
