// Enter and Space press an element that acts as a button without being one
// (role="button" on a card, a row or a picture), the way they press a real
// button: every action is reachable from the keyboard.

/** Whether a key press on `target` should press it. */
export function activatesByKey(target: EventTarget | null, key: string): target is HTMLElement {
  if (key !== "Enter" && key !== " ") return false;
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLButtonElement || target instanceof HTMLInputElement) return false;
  return target.getAttribute("role") === "button";
}

/** Listens for the whole run; returns the stop function. */
export function startKeyboardActivation(): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.repeat || !activatesByKey(e.target, e.key)) return;
    e.preventDefault(); // Space would otherwise scroll the page
    e.target.click();
  };
  document.addEventListener("keydown", onKeyDown);
  return () => document.removeEventListener("keydown", onKeyDown);
}
