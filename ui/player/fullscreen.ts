// Entering and leaving the window's fullscreen, for the player pages.
import { windowOps } from "../core/host";
import { logError } from "../core/log";
import { fullscreen, setFullscreen } from "../core/state";

/** Leaves fullscreen, or un-maximizes and enters it; the state follows the window. */
export async function toggleFullscreen(): Promise<void> {
  try {
    if (fullscreen()) {
      await windowOps.setFullscreen(false);
      setFullscreen(false);
    } else {
      await windowOps.unmaximize();
      await windowOps.setFullscreen(true);
      setFullscreen(true);
    }
  } catch (err) {
    logError("switching fullscreen failed", err);
  }
}
