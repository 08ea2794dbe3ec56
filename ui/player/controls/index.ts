// The player screen's controls and overlays, drawn over the video.
export { Controls } from "./Controls";
export { MessageLine, MESSAGE_CLEAR_MS } from "./MessageLine";
export { ListFailed, LIST_FAILED_TEXT } from "./ListFailed";
export { NextCountdown, NextOffer } from "./NextCountdown";
export { SkipPromptView } from "./SkipPromptView";
