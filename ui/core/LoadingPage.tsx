import { onCleanup, onMount } from "solid-js";
import { LoadingMark } from "./LoadingMark";
import { currentPageLoading, setPage2 } from "./state";

export const LOADING_STAGE_MS = 500;

/**
 * Shown while `currentPage` is "loading". Remembers the target at the moment
 * it is shown and switches to it 500 ms later; a later `setPage` during the
 * stage does not change what comes next. Removing the page cancels the timer.
 */
export function LoadingPage() {
  let timer: ReturnType<typeof setTimeout> | undefined;
  onMount(() => {
    const target = currentPageLoading();
    timer = setTimeout(() => {
      timer = undefined;
      performance.mark("velmora:stage-end");
      setPage2(target);
    }, LOADING_STAGE_MS);
  });
  onCleanup(() => {
    if (timer !== undefined) clearTimeout(timer);
  });
  return (
    <div class="loading-page" data-testid="loading-page" data-page="loading">
      <LoadingMark size={77} color="#aaa" />
    </div>
  );
}
