// The page for each page name. Pages of the other parts of the UI replace
// their placeholder here as they are built.
import type { Component } from "solid-js";
import { PagePlaceholder } from "./core/PagePlaceholder";
import { HomePage, LibraryPage, SearchPage, TitlePage } from "./catalog";
import { PlayerScreen } from "./player";
import { KodikPage } from "./player/kodik";

const placeholder =
  (name: string): Component =>
  () => <PagePlaceholder name={name} />;

export const pages: Record<string, Component> = {
  index: HomePage,
  search: SearchPage,
  my: LibraryPage,
  friends: placeholder("friends"),
  profile: placeholder("profile"),
  settings: placeholder("settings"),
  anime: TitlePage,
  player: PlayerScreen,
  "player-kodik": KodikPage,
};
