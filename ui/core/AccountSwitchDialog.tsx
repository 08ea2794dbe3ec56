import { Show } from "solid-js";
import { acceptSwitch, cancelSwitch, pendingSwitch } from "./deeplink";
import { Question } from "./Question";

/** How long "Войти" stays disabled each time the question (re)appears. */
export const ACCEPT_DELAY_MS = 1000;

/**
 * Asks before a sign-in link signs in: "Войти" signs in with the link's
 * account, "Отмена" or Escape leaves everything as it was. "Войти" answers
 * only after the question has been on screen for a second (and again after
 * the window was hidden or lost the focus).
 */
export function AccountSwitchDialog() {
  return (
    <Show when={pendingSwitch()} keyed>
      {(pending) => (
        <Question
          id="switch"
          text={`Войти как ${String(pending.user.username ?? "")}?`}
          accept="Войти"
          onAccept={acceptSwitch}
          onCancel={cancelSwitch}
          acceptDelayMs={ACCEPT_DELAY_MS}
        />
      )}
    </Show>
  );
}
