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

/** Sends one save (and its watch message); settles when the service has answered or failed. */
export function saveTick(p: Progress): Promise<void> {
  if (!(p.position > 0)) return Promise.resolve();
  const animeId = p.title?.id !== undefined ? Number(p.title.id) : undefined;
  const episode = p.episode?.number;
  const sent = saveQueue.submit(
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
  return sent;
}
