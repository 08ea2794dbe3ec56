// New episodes of the library's titles, announced as desktop notifications.
export { startNewEpisodeWatch, openFromNotification } from "./watch";
export { runCheck, SEEN_FILE } from "./check";
export { checkTitle, noticesFor, titlesWord } from "./rules";
