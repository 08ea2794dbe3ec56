// The player screen's video element. A stream the press of an episode
// prepares loads into one made at the press, while the loading stage shows;
// the player screen then shows that element rather than a new one.
export function createPlayerVideo(): HTMLVideoElement {
  const video = document.createElement("video");
  video.className = "player-video";
  video.setAttribute("data-testid", "player-video");
  video.setAttribute("playsinline", "");
  return video;
}
