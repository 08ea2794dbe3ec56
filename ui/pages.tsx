// The page for each page name. Pages of the other parts of the UI replace
// their placeholder here as they are built.
import type { Component } from "solid-js";
import { PagePlaceholder } from "./core/PagePlaceholder";
import { HomePage, LibraryPage, SearchPage, TitlePage } from "./catalog";
import { FriendsPage, ProfilePage } from "./social";
import { SettingsPage } from "./settings";

const placeholder =
  (name: string): Component =>
  () => <PagePlaceholder name={name} />;

export const pages: Record<string, Component> = {
  index: HomePage,
  search: SearchPage,
  my: LibraryPage,
  friends: FriendsPage,
  profile: ProfilePage,
  settings: SettingsPage,
  anime: TitlePage,
  player: placeholder("player"),
  "player-kodik": placeholder("player-kodik"),
};
