// Playback: the player screen with its stream engine, skips and progress.
import "./player.css";

export { PlayerScreen } from "./PlayerScreen";
export { chooseTranslation } from "./episodes";
export { resolveSources } from "./sources";
export { prepareStream } from "./preparedStream";
