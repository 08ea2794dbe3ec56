import { onCleanup, onMount, Show } from "solid-js";
import { acceptSwitch, cancelSwitch, pendingSwitch } from "./deeplink";

/**
 * Asks before a sign-in link switches to another account: "Войти" switches,
 * "Отмена" or Escape leaves everything as it was. "Отмена" has the focus, so
 * a stray Enter changes nothing.
 */
export function AccountSwitchDialog() {
  return (
    <Show when={pendingSwitch()}>
      {(pending) => <SwitchQuestion username={String(pending().user.username ?? "")} />}
    </Show>
  );
}

function SwitchQuestion(props: { username: string }) {
  let cancelButton: HTMLButtonElement | undefined;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    cancelSwitch();
  };
  onMount(() => {
    window.addEventListener("keydown", onKeyDown, true);
    cancelButton?.focus();
  });
  onCleanup(() => window.removeEventListener("keydown", onKeyDown, true));
  return (
    <div class="dialog-backdrop" data-testid="switch-dialog">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="switch-dialog-text">
        <p class="dialog-text" id="switch-dialog-text" data-testid="switch-dialog-text">
          {`Войти как ${props.username}?`}
        </p>
        <div class="dialog-actions">
          <button class="dialog-button dialog-button-main" data-testid="switch-accept" onClick={acceptSwitch}>
            Войти
          </button>
          <button
            class="dialog-button"
            data-testid="switch-cancel"
            ref={(el) => (cancelButton = el)}
            onClick={cancelSwitch}
          >
            Отмена
          </button>
        </div>
      </div>
    </div>
  );
}
