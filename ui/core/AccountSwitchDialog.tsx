import { Show } from "solid-js";
import { acceptSwitch, cancelSwitch, pendingSwitch } from "./deeplink";
import { Question } from "./Question";

/**
 * Asks before a sign-in link switches to another account: "Войти" switches,
 * "Отмена" or Escape leaves everything as it was.
 */
export function AccountSwitchDialog() {
  return (
    <Show when={pendingSwitch()}>
      {(pending) => (
        <Question
          id="switch"
          text={`Войти как ${String(pending().user.username ?? "")}?`}
          accept="Войти"
          onAccept={acceptSwitch}
          onCancel={cancelSwitch}
        />
      )}
    </Show>
  );
}
