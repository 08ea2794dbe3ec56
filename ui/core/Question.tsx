import { createSignal, onCleanup, onMount } from "solid-js";

/**
 * A yes-or-no question over the page: the main button answers yes, "Отмена"
 * or Escape answers no. "Отмена" has the focus, so a stray Enter changes
 * nothing. `id` names the parts for tests: `{id}-dialog`, `{id}-dialog-text`,
 * `{id}-accept`, `{id}-cancel`.
 *
 * With `acceptDelayMs` the main button answers only once the question has
 * been on screen that long, counted again whenever the window regains the
 * focus or becomes visible, so a click aimed at something else cannot say yes.
 */
export function Question(props: {
  id: string;
  text: string;
  accept: string;
  onAccept: () => void;
  onCancel: () => void;
  acceptDelayMs?: number;
}) {
  let cancelButton: HTMLButtonElement | undefined;
  const [ready, setReady] = createSignal(!props.acceptDelayMs);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    if (!props.acceptDelayMs) return;
    setReady(false);
    clearTimeout(timer);
    timer = setTimeout(() => setReady(true), props.acceptDelayMs);
  };
  const onVisibility = () => {
    if (document.visibilityState === "visible") arm();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    props.onCancel();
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
  const textId = `${props.id}-dialog-text`;
  return (
    <div class="dialog-backdrop" data-testid={`${props.id}-dialog`}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby={textId}>
        <p class="dialog-text" id={textId} data-testid={textId}>
          {props.text}
        </p>
        <div class="dialog-actions">
          <button
            class="dialog-button dialog-button-main"
            data-testid={`${props.id}-accept`}
            disabled={!ready()}
            onClick={() => {
              if (ready()) props.onAccept();
            }}
          >
            {props.accept}
          </button>
          <button
            class="dialog-button"
            data-testid={`${props.id}-cancel`}
            ref={(el) => (cancelButton = el)}
            onClick={() => props.onCancel()}
          >
            Отмена
          </button>
        </div>
      </div>
    </div>
  );
}
