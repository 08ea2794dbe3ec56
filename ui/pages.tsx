// The page for each page name.
import type { Component } from "solid-js";
import { HomePage, LibraryPage, SearchPage, TitlePage } from "./catalog";
import { lazyPage } from "./core/lazyPage";
import { config } from "./core/host";
import { setOfflineHooks } from "./core/offline";
import { getTitleTranslation } from "./core/preferences";
import { createPlayerVideo } from "./core/playerVideo";
import { setPlaybackPrefetchHooks, setStreamPreparer } from "./core/prefetch";
import { DownloadsPage } from "./downloads";
import { chooseOpening, chooseTranslation } from "./player/episodes";
import { playableSources, resolveSources } from "./player/sources";
import { KodikPage } from "./player/kodik";
import { FriendsPage, ProfilePage } from "./social";
import { SettingsPage } from "./settings";

/** The player screen with the stream engine: its own script, fetched at idle after start or on first use. */
export const PlayerPage = lazyPage(() =>
  import("./player").then((m) => {
    // From now on a press also prepares the stream the player starts on.
    setStreamPreparer(m.prepareStream);
    return m.PlayerScreen;
  }),
);

export const pages: Record<string, Component> = {
  index: HomePage,
  search: SearchPage,
  my: LibraryPage,
  friends: FriendsPage,
  profile: ProfilePage,
  settings: SettingsPage,
  anime: TitlePage,
  player: PlayerPage,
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

// The press that opens the player asks ahead with the player's own choice.
setPlaybackPrefetchHooks({
  choose: (titleId, episodes, justLoaded, watch) => {
    const { opening, translation } = chooseOpening(
      titleId,
      episodes,
      justLoaded,
      watch,
      getTitleTranslation(titleId),
      config().secondarySource,
    );
    return opening.kind === "episode" && translation ? { episode: opening.episode, translation } : undefined;
  },
  sources: playableSources,
  video: createPlayerVideo,
});
