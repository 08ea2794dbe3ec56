// The title's upload list, loaded by each view that shows quality tags, and
// the tags it gives an episode or a translation.
import { createEffect, createSignal, onCleanup, type Accessor } from "solid-js";
import type { Episode, UploadEntry } from "../../core/api-types";
import { getUploads } from "../../core/endpoints";
import { logError } from "../../core/log";
import { currentAnime } from "../../core/state";

export interface QualityTag {
  text: "4K" | "1080p";
  color: string;
}

export const TAG_4K: QualityTag = { text: "4K", color: "#e80031" };
export const TAG_1080: QualityTag = { text: "1080p", color: "#05ad61" };

/** The upload list of the current title, loaded while the calling view lives and
 * again when the title's id changes; a failure or a malformed answer leaves it
 * empty, and an answer for a title that is no longer current is dropped. */
export function useUploads(): Accessor<UploadEntry[]> {
  const [uploads, setUploads] = createSignal<UploadEntry[]>([]);
  let alive = true;
  onCleanup(() => (alive = false));
  const titleId = () => currentAnime()?.id;
  createEffect(() => {
    const id = titleId();
    setUploads([]);
    if (id === undefined || id === null) return;
    getUploads(id).then(
      (list) => {
        if (!alive || titleId() !== id) return;
        if (!Array.isArray(list)) {
          logError("the upload list is not a list");
          return;
        }
        setUploads(list.filter((e) => e !== null && typeof e === "object"));
      },
      (err) => logError("loading the upload list failed", err),
    );
  });
  return uploads;
}

function tagsWhere(uploads: readonly UploadEntry[], match: (e: UploadEntry) => boolean): QualityTag[] {
  const has = (q: number) => uploads.some((e) => Number(e.quality) === q && match(e));
  const tags: QualityTag[] = [];
  if (has(2160)) tags.push(TAG_4K);
  if (has(1080)) tags.push(TAG_1080);
  return tags;
}

/** Tags of an episode row: uploads of this very episode in the current translation. */
export function episodeTags(uploads: readonly UploadEntry[], episode: Episode, translationTitle: string | undefined): QualityTag[] {
  if (translationTitle === undefined) return [];
  return tagsWhere(
    uploads,
    (e) =>
      e.translation === translationTitle &&
      Number(e.episode) === Number(episode.number) &&
      Number(e.anime_id) === Number(episode.anime_id),
  );
}

/** Tags of a translation row: uploads in that translation for any episode. */
export function translationTags(uploads: readonly UploadEntry[], translationTitle: string): QualityTag[] {
  return tagsWhere(uploads, (e) => e.translation === translationTitle);
}
