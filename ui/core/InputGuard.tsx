/** True for the web view's shortcuts to developer tools and page source. */
export function isGuardedShortcut(e: KeyboardEvent): boolean {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === "F12") return true;
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && e.shiftKey && (key === "i" || key === "j" || key === "c")) return true;
  if (ctrl && !e.shiftKey && key === "u") return true;
  return false;
}

/** Suppresses the context menu and the developer shortcuts from now on. */
export function startInputGuard(target: Document = document): () => void {
  const onContextMenu = (e: Event) => e.preventDefault();
  const onKeyDown = (e: KeyboardEvent) => {
    if (isGuardedShortcut(e)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  target.addEventListener("contextmenu", onContextMenu, true);
  target.addEventListener("keydown", onKeyDown, true);
  return () => {
    target.removeEventListener("contextmenu", onContextMenu, true);
    target.removeEventListener("keydown", onKeyDown, true);
  };
}

/**
 * The input guard's place in the screen composition: it draws nothing. The
 * guard itself is started once by the start-up and lives for the whole run.
 */
export function InputGuard() {
  return null;
}
