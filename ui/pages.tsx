// The page for each page name.
import type { Component } from "solid-js";
import { HomePage, LibraryPage, SearchPage, TitlePage } from "./catalog";
import { config } from "./core/host";
import { setOfflineHooks } from "./core/offline";
import { getTitleTranslation } from "./core/preferences";
import { DownloadsPage } from "./downloads";
import { chooseTranslation, PlayerScreen, resolveSources } from "./player";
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
  downloads: DownloadsPage,
};

// Downloads start from the title page with the player's own choice of
// translation and sources.
setOfflineHooks({
  resolveSources: (titleId, episode, translation) => resolveSources(titleId, episode, translation, ""),
  chooseTranslation: (episode, titleId) =>
    chooseTranslation(episode, getTitleTranslation(titleId), config().secondarySource),
});
