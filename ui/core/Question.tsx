import { onCleanup, onMount } from "solid-js";

/**
 * A yes-or-no question over the page: the main button answers yes, "Отмена"
 * or Escape answers no. "Отмена" has the focus, so a stray Enter changes
 * nothing. `id` names the parts for tests: `{id}-dialog`, `{id}-dialog-text`,
 * `{id}-accept`, `{id}-cancel`.
 */
export function Question(props: { id: string; text: string; accept: string; onAccept: () => void; onCancel: () => void }) {
  let cancelButton: HTMLButtonElement | undefined;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    props.onCancel();
  };
  onMount(() => {
    window.addEventListener("keydown", onKeyDown, true);
    cancelButton?.focus();
  });
  onCleanup(() => window.removeEventListener("keydown", onKeyDown, true));
  const textId = `${props.id}-dialog-text`;
  return (
    <div class="dialog-backdrop" data-testid={`${props.id}-dialog`}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby={textId}>
        <p class="dialog-text" id={textId} data-testid={textId}>
          {props.text}
        </p>
        <div class="dialog-actions">
          <button class="dialog-button dialog-button-main" data-testid={`${props.id}-accept`} onClick={() => props.onAccept()}>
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
