import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { acceptSwitch, cancelSwitch, pendingSwitch } from "./deeplink";

/** How long "Войти" stays disabled each time the question (re)appears. */
export const ACCEPT_DELAY_MS = 1000;

/**
 * Asks before a sign-in link signs in: "Войти" signs in with the link's
 * account, "Отмена" or Escape leaves everything as it was. "Отмена" has the
 * focus, so a stray Enter changes nothing, and "Войти" answers only after the
 * question has been on screen for a second (also after the window was hidden
 * or lost the focus), so a click aimed at something else cannot say yes.
 */
export function AccountSwitchDialog() {
  return (
    <Show when={pendingSwitch()} keyed>
      {(pending) => <SwitchQuestion username={String(pending.user.username ?? "")} />}
    </Show>
  );
}

function SwitchQuestion(props: { username: string }) {
  let cancelButton: HTMLButtonElement | undefined;
  const [ready, setReady] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    setReady(false);
    clearTimeout(timer);
    timer = setTimeout(() => setReady(true), ACCEPT_DELAY_MS);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    cancelSwitch();
  };
  const onVisibility = () => {
    if (document.visibilityState === "visible") arm();
  };
  onMount(() => {
    arm();
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("focus", arm);
    document.addEventListener("visibilitychange", onVisibility);
    cancelButton?.focus();
  });
  onCleanup(() => {
    clearTimeout(timer);
    window.removeEventListener("keydown", onKeyDown, true);
    window.removeEventListener("focus", arm);
    document.removeEventListener("visibilitychange", onVisibility);
  });
  return (
    <div class="dialog-backdrop" data-testid="switch-dialog">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="switch-dialog-text">
        <p class="dialog-text" id="switch-dialog-text" data-testid="switch-dialog-text">
          {`Войти как ${props.username}?`}
        </p>
        <div class="dialog-actions">
          <button
            class="dialog-button dialog-button-main"
            data-testid="switch-accept"
            disabled={!ready()}
            onClick={() => {
              if (ready()) acceptSwitch();
            }}
          >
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
