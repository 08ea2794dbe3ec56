// The skip prompt's two buttons; the pending automatic action carries a bar
// that shrinks over the countdown.
import { Show, untrack, type JSX } from "solid-js";
import { COUNTDOWN_MS, type SkipPrompt } from "../skips";

export function SkipPromptView(props: { prompt: SkipPrompt; faded: boolean; playing: boolean }): JSX.Element {
  return (
    <Show when={props.prompt.shown()}>
      <div class="skip-prompt" classList={{ "skip-prompt-low": props.faded }} data-testid="skip-prompt">
        <button class="skip-button" data-testid="skip-watch" onClick={() => props.prompt.press("no_skip")}>
          <Show when={props.prompt.pending() === "no_skip"}>
            <CountdownBar id={props.prompt.countdownId()} left={props.prompt.left()} running={props.playing} />
          </Show>
          <span>Смотреть заставку</span>
        </button>
        <button class="skip-button" data-testid="skip-skip" onClick={() => props.prompt.press("skip")}>
          <Show when={props.prompt.pending() === "skip"}>
            <CountdownBar id={props.prompt.countdownId()} left={props.prompt.left()} running={props.playing} />
          </Show>
          <span>Пропустить</span>
        </button>
      </div>
    </Show>
  );
}

/** The darker bar of a pending automatic action: a CSS animation from full to
 * nothing over 5 s of playback, paused with the playback. */
function CountdownBar(props: { id: number; left: number; running: boolean }) {
  return (
    <Show when={props.id} keyed>
      <span
        class="skip-countdown"
        data-testid="skip-countdown"
        style={{
          "animation-duration": `${COUNTDOWN_MS}ms`,
          "animation-delay": `${untrack(() => props.left) - COUNTDOWN_MS}ms`,
          "animation-play-state": props.running ? "running" : "paused",
        }}
      />
    </Show>
  );
}
