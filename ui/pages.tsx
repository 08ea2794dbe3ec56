// The page for each page name.
import type { Component } from "solid-js";
import { HomePage, LibraryPage, SearchPage, TitlePage } from "./catalog";
import { PlayerScreen } from "./player";
import { KodikPage } from "./player/kodik";
import { FriendsPage, ProfilePage } from "./social";
import { SettingsPage } from "./settings";

export const pages: Record<string, Component> = {
  index: HomePage,
  search: SearchPage,
  my: LibraryPage,
  friends: FriendsPage,
  profile: ProfilePage,
  settings: SettingsPage,
  anime: TitlePage,
  player: PlayerScreen,
  "player-kodik": KodikPage,
};
