// The progress save: every 14.1 s while the position is above 0, the
// position goes to the service and, as a watch message, to the event channel.
// A save that cannot reach the service is kept and sent once it can.
import type { Episode, Title, Translation } from "../core/api-types";
import { eventChannel, watchMessage } from "../core/channel";
import { makeSaveBody } from "../core/endpoints";
import { saveQueue } from "./pendingSaves";

export const SAVE_INTERVAL_MS = 14_100;

export interface Progress {
  title: Title | undefined;
  episode: Episode | undefined;
  translation: Translation | undefined;
  position: number;
  duration: number;
}

/** One tick of the save timer. */
export function saveTick(p: Progress): void {
  if (!(p.position > 0)) return;
  const animeId = p.title?.id !== undefined ? Number(p.title.id) : undefined;
  const episode = p.episode?.number;
  saveQueue.submit(
    makeSaveBody({ animeId, episode, translation: p.translation?.title ?? "", time: p.position, duration: p.duration }),
  );
  eventChannel()?.send(
    watchMessage({
      animeId,
      episode,
      translation: p.translation?.title,
      time: p.position,
      animeTitle: p.title?.titles?.russian,
    }),
  );
}
