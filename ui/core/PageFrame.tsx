import { createEffect, Match, Show, Switch, type Component } from "solid-js";
import { Dynamic } from "solid-js/web";
import { LoadingPage } from "./LoadingPage";
import { NavBar } from "./NavBar";
import { isLazyPage } from "./lazyPage";
import { currentPage, currentPageLoading } from "./state";

/**
 * The page area (right of the navigation bar, below the title bar) with the
 * navigation bar and the page that `currentPage` names. An unknown name
 * leaves the frame empty.
 */
export function PageFrame(props: { pages: Record<string, Component> }) {
  const pageComponent = () => {
    const name = currentPage();
    return Object.prototype.hasOwnProperty.call(props.pages, name) ? props.pages[name] : undefined;
  };
  // A page whose code loads on demand starts loading when the switch to it
  // begins, so the loading stage covers the fetch.
  createEffect(() => {
    const name = currentPageLoading();
    const target = Object.prototype.hasOwnProperty.call(props.pages, name) ? props.pages[name] : undefined;
    if (currentPage() === "loading" && isLazyPage(target)) void target.preload();
  });
  return (
    <>
      <Show when={currentPage() !== "player"}>
        <NavBar />
      </Show>
      <main class="page-frame" data-testid="page-frame">
        <Switch>
          <Match when={currentPage() === "loading"}>
            <LoadingPage />
          </Match>
          <Match when={pageComponent()}>{(page) => <Dynamic component={page()} />}</Match>
        </Switch>
      </main>
    </>
  );
}
