// When the media warm-up runs: a short, silent, unseen playback at idle that
// pays the media pipeline's once-per-process set-up before the first episode
// is pressed. The rules, free of the DOM; `mediaWarmup.ts` does the playing.
//
// - It runs at most once per process, at an idle moment after start-up.
// - Never beside a player: once a player page has opened (or its loading
//   stage has begun) the warm-up is pointless, since the player itself has
//   set the pipeline up, so a warm-up not yet started never starts, and one
//   that is running stops at once and lets its element go.
// - The host can turn it off (tests and benchmarks compare with and without).

export type WarmupPhase =
  /** Waiting for its idle moment. */
  | "waiting"
  /** Playing its clip. */
  | "running"
  /** Finished, stopped or skipped: nothing more happens in this process. */
  | "done";

export interface WarmupState {
  phase: WarmupPhase;
  /** A player page has opened (or begun loading) in this process. */
  playerSeen: boolean;
}

export type WarmupEvent =
  /** The idle moment after start-up has come; `enabled` and `supported` are checked then. */
  | { type: "idle"; enabled: boolean; supported: boolean }
  /** A player page has opened or its loading stage has begun. */
  | { type: "player" }
  /** The clip has played (or the time allowed for it has passed). */
  | { type: "finished" }
  /** Something failed on the way. */
  | { type: "failed" };

export type WarmupAction =
  /** Start the playback. */
  | "start"
  /** Stop what runs at once and let the element go. */
  | "release"
  | "none";

export const WARMUP_INITIAL: WarmupState = { phase: "waiting", playerSeen: false };

/** The next state and what to do for `event` in `state`. */
export function warmupStep(state: WarmupState, event: WarmupEvent): { state: WarmupState; action: WarmupAction } {
  switch (event.type) {
    case "idle":
      if (state.phase !== "waiting") return { state, action: "none" };
      if (!event.enabled || !event.supported || state.playerSeen) return { state: { ...state, phase: "done" }, action: "none" };
      return { state: { ...state, phase: "running" }, action: "start" };
    case "player":
      if (state.phase === "running") return { state: { phase: "done", playerSeen: true }, action: "release" };
      return { state: { ...state, playerSeen: true }, action: "none" };
    case "finished":
    case "failed":
      if (state.phase !== "running") return { state, action: "none" };
      return { state: { ...state, phase: "done" }, action: "release" };
  }
}

/** Whether a page (by name, with the page its loading stage leads to) is a player. */
export function isPlayerPage(page: string, loadingTowards: string): boolean {
  const player = (name: string) => name === "player" || name === "player-kodik";
  return player(page) || (page === "loading" && player(loadingTowards));
}
