// Pages whose code is loaded when first needed (the player, with its adaptive
// streaming library, is the weight the start does not need). Until the code is
// there, the page area shows the same loading mark as the loading stage.
import { lazy, Suspense, type Component } from "solid-js";
import { LoadingMark } from "./LoadingMark";
import { logError } from "./log";

export type LazyPage = Component & {
  /** Fetches and runs the page's code now; later calls share the first. */
  preload(): Promise<void>;
};

export function lazyPage(load: () => Promise<Component>): LazyPage {
  const Loaded = lazy(() => load().then((page) => ({ default: page })));
  const Page: Component = () => (
    <Suspense
      fallback={
        <div class="loading-page" data-testid="page-code-loading">
          <LoadingMark size={77} color="#aaa" />
        </div>
      }
    >
      <Loaded />
    </Suspense>
  );
  const preload = () =>
    Loaded.preload().then(
      () => undefined,
      (err) => logError("loading a page's code failed", err),
    );
  return Object.assign(Page, { preload });
}

export function isLazyPage(page: Component | undefined): page is LazyPage {
  return typeof (page as Partial<LazyPage> | undefined)?.preload === "function";
}
