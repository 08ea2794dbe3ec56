// The player's message line: each new text is cleared 10 s later.
import { createEffect, createSignal, onCleanup } from "solid-js";
import { playerMessage, setPlayerMessage } from "../../core/state";

export const MESSAGE_CLEAR_MS = 10_000;

export function MessageLine() {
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
    <div class="player-message" classList={{ visible: !!playerMessage() }} data-testid="player-message">
      {shown()}
    </div>
  );
}
