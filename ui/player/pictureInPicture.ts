// The picture-in-picture button: the web view's own picture-in-picture where
// it has one, else the compact player window.
import { compactPlayer, setCompactPlayer } from "../core/compact";
import { logError } from "../core/log";

type PipDocument = Document & {
  pictureInPictureEnabled?: boolean;
  pictureInPictureElement?: Element | null;
  exitPictureInPicture?: () => Promise<void>;
};
type PipVideo = HTMLVideoElement & { requestPictureInPicture?: () => Promise<unknown> };

/** Whether the web view can show a video in a picture-in-picture window of its own. */
export function hasNativePictureInPicture(doc: PipDocument, video: PipVideo): boolean {
  return doc.pictureInPictureEnabled === true && typeof video.requestPictureInPicture === "function";
}

export async function togglePictureInPicture(video: HTMLVideoElement): Promise<void> {
  const doc = document as PipDocument;
  try {
    if (doc.pictureInPictureElement) {
      await doc.exitPictureInPicture?.();
    } else if (compactPlayer()) {
      await setCompactPlayer(false);
    } else if (hasNativePictureInPicture(doc, video as PipVideo)) {
      await (video as PipVideo).requestPictureInPicture!();
    } else {
      await setCompactPlayer(true);
    }
  } catch (err) {
    logError("picture-in-picture failed", err);
  }
}
