// The episode list could not be loaded: a way to try again.
import { Show } from "solid-js";

export const LIST_FAILED_TEXT = "Не удалось загрузить список серий.";

export function ListFailed(props: { failed: boolean; retry: () => void }) {
  return (
    <Show when={props.failed}>
      <div class="player-list-failed" data-testid="player-list-failed">
        <span>{LIST_FAILED_TEXT}</span>
        <button class="player-pill" data-testid="player-list-retry" onClick={() => props.retry()}>
          Повторить
        </button>
      </div>
    </Show>
  );
}
