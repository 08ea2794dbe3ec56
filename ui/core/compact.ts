// The compact player: where the web view offers no picture-in-picture, the
// window itself becomes a small video-only player. While it is on the title
// bar is not drawn (like in fullscreen).
import { createSignal } from "solid-js";
import { windowOps } from "./host";
import { logError } from "./log";

const [compactPlayer, setCompactPlayerState] = createSignal(false);
export { compactPlayer };

/** Turns the compact player on or off; the state follows the window. */
export async function setCompactPlayer(on: boolean): Promise<void> {
  if (on === compactPlayer()) return;
  try {
    await windowOps.setCompact(on);
    setCompactPlayerState(on);
  } catch (err) {
    logError(on ? "entering the compact player failed" : "leaving the compact player failed", err);
  }
}
