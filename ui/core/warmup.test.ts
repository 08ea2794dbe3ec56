import { describe, expect, it } from "vitest";
import { isPlayerPage, WARMUP_INITIAL, warmupStep, type WarmupAction, type WarmupEvent, type WarmupState } from "./warmup";

const idle: WarmupEvent = { type: "idle", enabled: true, supported: true };
const running: WarmupState = { phase: "running", playerSeen: false };
const done: WarmupState = { phase: "done", playerSeen: false };

/** The state and actions after each event in turn, from the start. */
function run(events: WarmupEvent[]): { state: WarmupState; actions: WarmupAction[] } {
  let state = WARMUP_INITIAL;
  const actions: WarmupAction[] = [];
  for (const e of events) {
    const step = warmupStep(state, e);
    state = step.state;
    actions.push(step.action);
  }
  return { state, actions };
}

describe("when the media warm-up runs", () => {
  it.each<[string, WarmupEvent[], WarmupAction[], WarmupState["phase"]]>([
    ["the idle moment starts it", [idle], ["start"], "running"],
    ["the clip played: it is let go, once", [idle, { type: "finished" }, { type: "finished" }], ["start", "release", "none"], "done"],
    ["a failure lets it go and it never runs again", [idle, { type: "failed" }, idle], ["start", "release", "none"], "done"],
    ["a press while it runs stops it at once", [idle, { type: "player" }], ["start", "release"], "done"],
    ["the stopped run's late end changes nothing", [idle, { type: "player" }, { type: "failed" }, { type: "finished" }], ["start", "release", "none", "none"], "done"],
    ["a player opened before the idle moment: it never starts", [{ type: "player" }, idle], ["none", "none"], "done"],
    ["turned off by the host", [{ type: "idle", enabled: false, supported: true }, idle], ["none", "none"], "done"],
    ["no media source for the clip", [{ type: "idle", enabled: true, supported: false }], ["none"], "done"],
    ["a second idle moment does not start a second run", [idle, idle], ["start", "none"], "running"],
    ["a player after it has finished changes nothing", [idle, { type: "finished" }, { type: "player" }], ["start", "release", "none"], "done"],
    ["an end with nothing running changes nothing", [{ type: "finished" }, { type: "failed" }, idle], ["none", "none", "start"], "running"],
  ])("%s", (_name, events, actions, phase) => {
    const r = run(events);
    expect(r.actions).toEqual(actions);
    expect(r.state.phase).toBe(phase);
  });

  it("a step never changes the state it was given", () => {
    const before = { ...running };
    warmupStep(running, { type: "player" });
    expect(running).toEqual(before);
    expect(warmupStep(done, idle)).toEqual({ state: done, action: "none" });
  });
});

describe("a player page", () => {
  it.each<[string, string, boolean]>([
    ["player", "player", true],
    ["player-kodik", "player-kodik", true],
    ["loading", "player", true],
    ["loading", "player-kodik", true],
    ["loading", "anime", false],
    ["anime", "player", false],
    ["index", "index", false],
    ["downloads", "downloads", false],
  ])("%s (loading towards %s): %s", (page, towards, player) => {
    expect(isPlayerPage(page, towards)).toBe(player);
  });
});
