import { createComponent, type Component } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { afterFirstDrawWhenIdle, DRAW_FALLBACK_MS, IDLE_FALLBACK_MS, type IdleScheduler } from "./idle";
import { lazyPage } from "./lazyPage";
import { LOADING_STAGE_MS } from "./LoadingPage";
import { PageFrame } from "./PageFrame";
import * as s from "./state";

const pageNamed = (name: string): Component => () => {
  const div = document.createElement("div");
  div.dataset.page = name;
  return div;
};

describe("a page loaded on demand", () => {
  let container: HTMLDivElement;
  let dispose: (() => void) | undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    s.resetState();
    container = document.createElement("div");
    document.body.appendChild(container);
  });
  afterEach(() => {
    dispose?.();
    container.remove();
    vi.useRealTimers();
  });

  it("starts loading its code when the switch begins and shows the loading mark until it is there", async () => {
    let arrive: (page: Component) => void = () => {};
    const load = vi.fn(() => new Promise<Component>((resolve) => (arrive = resolve)));
    const Page = lazyPage(load);
    const Home = pageNamed("index");
    dispose = render(() => createComponent(PageFrame, { pages: { index: Home, late: Page } }), container);
    expect(load).not.toHaveBeenCalled();

    s.setPage("late");
    expect(load).toHaveBeenCalledTimes(1);
    expect(container.querySelector('[data-testid="loading-page"]')).not.toBeNull();

    vi.advanceTimersByTime(LOADING_STAGE_MS);
    expect(s.currentPage()).toBe("late");
    expect(container.querySelector('[data-testid="page-code-loading"] [data-testid="loading-mark"]')).not.toBeNull();

    arrive(pageNamed("late"));
    await vi.waitFor(() => expect(container.querySelector('[data-page="late"]')).not.toBeNull());
    expect(container.querySelector('[data-testid="page-code-loading"]')).toBeNull();
    await Page.preload();
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe("afterFirstDrawWhenIdle", () => {
  type Pending = { kind: string; cb: () => void; ms?: number };
  function scheduler(withFrames: boolean, withIdle: boolean) {
    const pending: Pending[] = [];
    const win: IdleScheduler = {
      setTimeout: (cb, ms) => pending.push({ kind: "timeout", cb, ms }),
      ...(withFrames ? { requestAnimationFrame: (cb: () => void) => pending.push({ kind: "frame", cb }) } : {}),
      ...(withIdle ? { requestIdleCallback: (cb: () => void) => pending.push({ kind: "idle", cb }) } : {}),
    };
    /** Runs the first pending callback of a kind (and, for timeouts, a delay). */
    const run = (kind: string, ms?: number) => {
      const i = pending.findIndex((p) => p.kind === kind && (ms === undefined || p.ms === ms));
      expect(i, `a pending ${kind} ${ms ?? ""}`).toBeGreaterThanOrEqual(0);
      pending.splice(i, 1)[0].cb();
    };
    return { win, run, pending };
  }

  it.each([
    // frames, idle callbacks, the steps that lead to the task
    [true, true, [["frame"], ["timeout", 0], ["idle"]]],
    [true, false, [["frame"], ["timeout", 0], ["timeout", IDLE_FALLBACK_MS]]],
    [false, true, [["timeout", DRAW_FALLBACK_MS], ["idle"]]],
  ] as const)("frames %s, idle callbacks %s: the task runs once, after a draw", (frames, idle, steps) => {
    const { win, run, pending } = scheduler(frames, idle);
    const task = vi.fn();
    afterFirstDrawWhenIdle(task, win);
    for (const [kind, ms] of steps) {
      expect(task).not.toHaveBeenCalled();
      run(kind, ms);
    }
    expect(task).toHaveBeenCalledTimes(1);
    // The fallback timeout left over schedules nothing more.
    while (pending.length) pending.shift()!.cb();
    expect(task).toHaveBeenCalledTimes(1);
  });
});
