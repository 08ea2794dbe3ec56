import { createSignal, onCleanup, Show } from "solid-js";
import type { User } from "../core/api-types";
import { removeFriend, sendFriendRequest } from "../core/endpoints";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { fetchFriendStatus } from "./service";

export const STATUS_LABELS: Record<string, string> = {
  none: "Добавить в друзья",
  friend: "Удалить из друзей",
  sended: "Заявка отправлена",
  received: "Предлагает подружиться",
};

/** The button's text for a status; any other status has none. */
export function statusLabel(status: string | undefined): string {
  return status !== undefined && Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : "";
}

/** The status after a successful press, or undefined when a press does nothing. */
export function statusAfterPress(status: string): string | undefined {
  switch (status) {
    case "none":
      return "sended";
    case "received":
      return "friend";
    case "friend":
      return "none";
    default:
      return undefined;
  }
}

/**
 * Sends, accepts or removes a friendship with `user`. Until the status is
 * known it shows a loading mark (for good, when the status request fails).
 */
export function FriendStatusButton(props: { user: User }) {
  let shown = true;
  onCleanup(() => (shown = false));
  const username = props.user.username;
  const [status, setStatus] = createSignal<string | undefined>(undefined);
  let busy = false;

  fetchFriendStatus(username).then(
    (answer) => shown && setStatus(answer),
    (error) => logError(`friend status of ${username} failed`, error),
  );

  const press = () => {
    const current = status();
    if (busy || current === undefined) return;
    const next = statusAfterPress(current);
    if (next === undefined) return;
    busy = true;
    const call = current === "friend" ? removeFriend(username) : sendFriendRequest(username);
    call
      .then(
        () => shown && setStatus(next),
        (error) => logError(`friend action for ${username} failed`, error),
      )
      .finally(() => (busy = false));
  };

  return (
    <Show when={status() !== undefined} fallback={<LoadingMark />}>
      <button
        class="friend-status-button"
        classList={{ [`status-${status()}`]: true }}
        data-testid="friend-status"
        data-status={status()}
        onClick={press}
      >
        {statusLabel(status())}
      </button>
    </Show>
  );
}
