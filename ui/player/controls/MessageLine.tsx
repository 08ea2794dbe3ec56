// The player's message line: each new text is cleared 10 s later. While the
// stream's connection is lost, the line keeps saying so, with a button that
// tries again at once (the engine also tries by itself).
import { createEffect, createSignal, onCleanup, Show } from "solid-js";
import { playerMessage, setPlayerMessage } from "../../core/state";
import { OFFLINE_MESSAGE } from "../engine";

export const MESSAGE_CLEAR_MS = 10_000;
export const RETRY_TEXT = "Повторить";

export function MessageLine(props: { offline?: boolean; retry?: () => void }) {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  // The last text stays in the pill while it slides away.
  const [shown, setShown] = createSignal("");
  createEffect(() => {
    const text = playerMessage();
    if (!text) return;
    setShown(text);
    const id = setTimeout(() => {
      timers.delete(id);
      setPlayerMessage("");
    }, MESSAGE_CLEAR_MS);
    timers.add(id);
  });
  onCleanup(() => {
    for (const id of timers) clearTimeout(id);
    timers.clear();
  });
  return (
    <>
      <div
        class="player-message"
        classList={{ visible: !!props.offline || !!playerMessage() }}
        data-testid="player-message"
      >
        {props.offline ? OFFLINE_MESSAGE : shown()}
      </div>
      <Show when={props.offline}>
        <button class="player-pill player-retry" data-testid="player-retry" onClick={() => props.retry?.()}>
          {RETRY_TEXT}
        </button>
      </Show>
    </>
  );
}
