import { createSignal, onCleanup, Show } from "solid-js";
import { Portal } from "solid-js/web";
import type { User } from "../core/api-types";
import { removeFriend, sendFriendRequest } from "../core/endpoints";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { Question } from "../core/Question";
import { fetchFriendStatus } from "./service";

export const STATUS_LABELS: Record<string, string> = {
  none: "Добавить в друзья",
  friend: "Удалить из друзей",
  sended: "Отменить заявку",
  received: "Предлагает подружиться",
};

/** The button's text for a status; any other status has none. */
export function statusLabel(status: string | undefined): string {
  return status !== undefined && Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : "";
}

export interface FriendAction {
  /** "request" sends or accepts a request; "remove" ends a friendship or withdraws a sent request. */
  call: "request" | "remove";
  /** The status once the call succeeded. */
  next: string;
  /** Whether the user is asked first. */
  ask: boolean;
}

/** What pressing the button does for a status; undefined when it does nothing. */
export function friendAction(status: string): FriendAction | undefined {
  switch (status) {
    case "none":
      return { call: "request", next: "sended", ask: false };
    case "received":
      return { call: "request", next: "friend", ask: false };
    case "friend":
      return { call: "remove", next: "none", ask: true };
    case "sended":
      return { call: "remove", next: "none", ask: false };
    default:
      return undefined;
  }
}

export const removeQuestion = (username: string): string => `Удалить ${username} из друзей?`;

/**
 * Sends, accepts, withdraws or removes a friendship with `user` (removal
 * asks first). Until the status is known, and while a call runs, it shows a
 * loading mark (for good, when the status request fails).
 */
export function FriendStatusButton(props: { user: User }) {
  let shown = true;
  onCleanup(() => (shown = false));
  const username = props.user.username;
  const [status, setStatus] = createSignal<string | undefined>(undefined);
  const [busy, setBusy] = createSignal(false);
  const [asking, setAsking] = createSignal<FriendAction | undefined>(undefined);

  fetchFriendStatus(username).then(
    (answer) => shown && setStatus(answer),
    (error) => logError(`friend status of ${username} failed`, error),
  );

  const run = (action: FriendAction) => {
    setBusy(true);
    const call = action.call === "remove" ? removeFriend(username) : sendFriendRequest(username);
    call
      .then(
        () => shown && setStatus(action.next),
        (error) => logError(`friend action for ${username} failed`, error),
      )
      .finally(() => shown && setBusy(false));
  };

  const press = () => {
    const current = status();
    if (busy() || asking() || current === undefined) return;
    const action = friendAction(current);
    if (action === undefined) return;
    if (action.ask) setAsking(action);
    else run(action);
  };

  return (
    <>
      <Show when={status() !== undefined && !busy()} fallback={<LoadingMark />}>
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
      <Show when={asking()}>
        {(action) => (
          <Portal>
            <Question
              id="remove-friend"
              text={removeQuestion(username)}
              accept="Удалить"
              onAccept={() => {
                const chosen = action();
                setAsking(undefined);
                run(chosen);
              }}
              onCancel={() => setAsking(undefined)}
            />
          </Portal>
        )}
      </Show>
    </>
  );
}
