// Openings and endings: which moments apply, when the prompt offers one, and
// the short history of the viewer's choices that arms the automatic action.
import { createSignal, type Accessor } from "solid-js";
import type { SkipMoment } from "../core/api-types";
import { skipHistory, skipsCategory as skipsCategoryPreference, type SkipsCategory } from "../core/preferences";

export type { SkipsCategory };
/** The prompt shows this many seconds before a moment starts. */
export const PROMPT_LEAD_S = 2;
export const COUNTDOWN_MS = 5000;

export type SkipAction = "skip" | "no_skip";

/** The first moment in list order with from − lead ≤ position ≤ to. */
export function findMoment(position: number, moments: readonly SkipMoment[] | undefined, lead: number): SkipMoment | undefined {
  if (!moments) return undefined;
  return moments.find((m) => m.from - lead <= position && position <= m.to);
}

/** Whether a position lies in a moment, from the prompt's lead before it to its end. */
export function inMoment(m: SkipMoment, position: number, lead = PROMPT_LEAD_S): boolean {
  return m.from - lead <= position && position <= m.to;
}

/** The episode's ending: the moment that starts last, when it starts in the
 * second half; with the length unknown, the last of two or more moments. */
export function endingMoment(moments: readonly SkipMoment[] | undefined, duration: number): SkipMoment | undefined {
  if (!moments || moments.length === 0) return undefined;
  let last = moments[0];
  for (const m of moments) if (m.from > last.from) last = m;
  if (duration > 0 && Number.isFinite(duration)) return last.from >= duration / 2 ? last : undefined;
  return moments.length >= 2 ? last : undefined;
}

/** The moments category in force (see the preference for odd values). */
export function skipsCategory(raw: string | null = skipsCategoryPreference.stored()): SkipsCategory {
  return skipsCategoryPreference.parse(raw);
}

/** The moments of this translation that the category allows. */
export function applicableMoments(moments: readonly SkipMoment[], translation: string, category: SkipsCategory): SkipMoment[] {
  if (category === "none") return [];
  const own = moments.filter((m) => m.translation === translation);
  return category === "verified" ? own.filter((m) => m.moderated === true) : own;
}

/** The stored history with empty entries dropped, newest first. */
export function readHistory(raw: string | null = skipHistory.stored()): string[] {
  return skipHistory.parse(raw);
}

/** The action armed at opening: both newest entries equal and a known action. */
export function armedAction(history: readonly string[]): SkipAction | undefined {
  if (history.length < 2 || history[0] !== history[1]) return undefined;
  const v = history[0];
  return v === "skip" || v === "no_skip" ? v : undefined;
}

/** The history stored after an action: it, then the snapshot's first two. */
export function historyAfter(action: SkipAction, snapshot: readonly string[]): string[] {
  return [action, ...snapshot.slice(0, 2)];
}

/** Whether the countdown's clock runs: the media plays with a known length. */
export interface PlaybackClock {
  running: Accessor<boolean>;
}

/**
 * The skip prompt of one opening of the screen. Its countdown keeps the time
 * left and the moment its clock last started, so it needs one timer for the
 * moment it runs out, not a tick every 10 ms; the bar follows the same
 * running flag through a paused CSS animation.
 */
export class SkipPrompt {
  private readonly offered = new Set<unknown>();
  private readonly dismissed = new Set<unknown>();
  private lastOffered: SkipMoment | undefined;
  private readonly snapshot: string[];
  private readonly armed: SkipAction | undefined;
  private remaining = 0;
  private runningSince: number | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;

  readonly shown: Accessor<SkipMoment | undefined>;
  private readonly setShown: (m: SkipMoment | undefined) => void;
  /** The automatic action under way, or undefined. */
  readonly pending: Accessor<SkipAction | undefined>;
  private readonly setPending: (a: SkipAction | undefined) => void;
  /** Bumped each time a countdown is armed, so the bar restarts. */
  readonly countdownId: Accessor<number>;
  private readonly setCountdownId: (n: number) => void;

  constructor(
    private readonly seekTo: (t: number) => void,
    private readonly now: () => number = () => Date.now(),
    history: string[] = readHistory(),
  ) {
    this.snapshot = history;
    this.armed = armedAction(history);
    const [shown, setShown] = createSignal<SkipMoment | undefined>(undefined, { equals: false });
    this.shown = shown;
    this.setShown = (m) => setShown(() => m);
    const [pending, setPending] = createSignal<SkipAction | undefined>(undefined);
    this.pending = pending;
    this.setPending = (a) => setPending(() => a);
    const [countdownId, setCountdownId] = createSignal(0);
    this.countdownId = countdownId;
    this.setCountdownId = setCountdownId;
  }

  /** Runs on every position update of the engine. */
  update(position: number, moments: readonly SkipMoment[] | undefined, playing: boolean): void {
    if (this.pending() !== undefined && this.lastOffered && !inMoment(this.lastOffered, position)) {
      // Played past the moment or sought away from it: the automatic action
      // is for a moment that is no longer on screen.
      this.cancelCountdown();
      this.lastOffered = undefined;
    }
    if (position !== 0 && moments) {
      const m = findMoment(position, moments, PROMPT_LEAD_S);
      if (!m || this.dismissed.has(m.id)) {
        if (this.shown() !== undefined) this.setShown(undefined);
      } else if (m !== this.lastOffered && !this.offered.has(m.id)) {
        this.setShown(m);
        this.lastOffered = m;
        this.offered.add(m.id);
        if (this.armed) this.arm(this.armed);
      }
    }
    this.setClock(playing);
  }

  /** Starts or stops the countdown's clock; at 0 the pending action is carried out. */
  setClock(playing: boolean): void {
    if (this.pending() === undefined) return;
    const run = playing && this.lastOffered !== undefined;
    if (run && this.runningSince === undefined) {
      this.runningSince = this.now();
      this.timer = setTimeout(() => this.expire(), Math.max(0, this.remaining));
    } else if (!run && this.runningSince !== undefined) {
      this.remaining -= this.now() - this.runningSince;
      this.runningSince = undefined;
      clearTimeout(this.timer);
      this.timer = undefined;
    }
  }

  /** Countdown time left, in ms. */
  left(): number {
    if (this.pending() === undefined) return 0;
    return this.runningSince === undefined ? this.remaining : this.remaining - (this.now() - this.runningSince);
  }

  private arm(action: SkipAction): void {
    this.cancelCountdown();
    this.remaining = COUNTDOWN_MS;
    this.setPending(action);
    this.setCountdownId(this.countdownId() + 1);
  }

  private expire(): void {
    this.timer = undefined;
    this.runningSince = undefined;
    const action = this.pending();
    const moment = this.lastOffered;
    this.lastOffered = undefined;
    this.setPending(undefined);
    if (moment && action) this.act(action, moment);
  }

  private cancelCountdown(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.runningSince = undefined;
    this.remaining = 0;
    this.setPending(undefined);
  }

  /** A press of one of the two buttons, for the shown moment. */
  press(action: SkipAction): void {
    this.cancelCountdown();
    const m = this.shown();
    if (m) this.act(action, m);
  }

  private act(action: SkipAction, m: SkipMoment): void {
    if (m.id === undefined || m.id === null) return;
    if (action === "no_skip") this.dismissed.add(m.id);
    else this.seekTo(m.to);
    skipHistory.write(historyAfter(action, this.snapshot));
  }

  /** A new choice: nothing shown or pending carries over to it (the offered
   * and dismissed ids do; they are unique per moment). */
  reset(): void {
    this.cancelCountdown();
    this.lastOffered = undefined;
    if (this.shown() !== undefined) this.setShown(undefined);
  }

  /** The screen closes: the countdown stops. */
  dispose(): void {
    this.cancelCountdown();
  }
}
