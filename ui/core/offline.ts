// Downloaded episodes: the host keeps them under its offline folder and serves
// them as velmora://offline/<id>/<file>. This module holds what the title page,
// the downloads page and the player share: the host's download commands and
// events, the choice of what to download, and the texts of sizes and states.
import { createSignal } from "solid-js";
import type { Episode, Source, Title, Translation } from "./api-types";
import { invoke, listen } from "./host";
import { lastQuality as lastQualityPreference } from "./preferences";

/** The page's record of a download, kept by the host with it. */
export interface DownloadMeta {
  titleId: string;
  title: string;
  episode: string;
  translation: string;
  quality: string;
}

export type DownloadState = "queued" | "downloading" | "paused" | "done" | "failed";

export interface DownloadItem {
  id: string;
  state: DownloadState;
  bytes: number;
  share: number;
  speed: number;
  error: string;
  /** What plays: "index.m3u8" or "video.mp4"; empty until the download has begun. */
  file: string;
  meta: Partial<DownloadMeta>;
}

export const DEFAULT_DOWNLOAD_QUALITY = 720;
export const OFFLINE_NOTICE = "Нет соединения. Скачанные серии доступны в «Загрузках»";

const [serviceUnreachable, setUnreachable] = createSignal(false);
/** Whether the last check of the signed-in user found the service out of reach (no answer at all). */
export { serviceUnreachable };
export function setServiceUnreachable(on: boolean): void {
  setUnreachable(on);
}
export const NO_SPACE = "Недостаточно места на диске";

/** A translation's key in the download's folder name: its id on the service, else a hash of its title. */
export function translationKey(translation: Translation): string {
  const id = (translation as { id?: unknown }).id;
  if (typeof id === "number" && Number.isSafeInteger(id) && id >= 0) return String(id);
  if (typeof id === "string" && /^[0-9]{1,18}$/.test(id)) return id;
  // FNV-1a of the title's UTF-16 units: stable, and never the title itself.
  let h = 0x811c9dc5;
  for (let i = 0; i < translation.title.length; i++) {
    h ^= translation.title.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return `h${h.toString(16)}`;
}

/** The download's folder name, as the host makes it. */
export function downloadId(titleId: number, episode: number, translation: Translation): string {
  return `t${titleId}-e${episode}-r${translationKey(translation)}`;
}

/** The address the player loads a finished download from. */
export function offlineAddress(item: Pick<DownloadItem, "id" | "file">): string {
  return `velmora://offline/${item.id}/${item.file}`;
}

/** Whether a source is one of the service's own uploads that can be kept on disk. */
export function isDownloadable(source: Source): boolean {
  return (
    source.srcName === "velmora" &&
    typeof source.src === "string" &&
    /^https?:\/\//i.test(source.src) &&
    source.src !== "only_auth"
  );
}

/**
 * The source to download: among the own uploads, the quality last chosen, else
 * 720p, else the one nearest to that (the higher of two equally near).
 */
export function chooseDownloadSource<S extends Source>(sources: readonly S[], lastQuality: number | undefined): S | undefined {
  const own = sources.filter(isDownloadable);
  const target = lastQuality && lastQuality > 0 ? lastQuality : DEFAULT_DOWNLOAD_QUALITY;
  const q = (s: Source) => Number(s.quality) || 0;
  const exact = own.find((s) => q(s) === target) ?? own.find((s) => q(s) === DEFAULT_DOWNLOAD_QUALITY);
  if (exact) return exact;
  let best: S | undefined;
  for (const s of own) {
    if (!best) best = s;
    else {
      const d = Math.abs(q(s) - target);
      const bestD = Math.abs(q(best) - target);
      if (d < bestD || (d === bestD && q(s) > q(best))) best = s;
    }
  }
  return best;
}

/** The quality last chosen for playing, when one is stored. */
export function lastQuality(): number | undefined {
  return lastQualityPreference.read();
}

/** "0 Б", "512 КБ", "12,3 МБ", "1,25 ГБ". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} Б`;
  const units = ["КБ", "МБ", "ГБ", "ТБ"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  const text = digits > 0 ? v.toFixed(digits).replace(/\.?0+$/, "") : v.toFixed(0);
  return `${text.replace(".", ",")} ${units[u]}`;
}

const STATE_TEXTS: Record<DownloadState, string> = {
  queued: "В очереди",
  downloading: "Загружается",
  paused: "Пауза",
  done: "Скачано",
  failed: "Ошибка",
};

/** The state line of a download on the downloads page. */
export function stateText(item: DownloadItem): string {
  const base = STATE_TEXTS[item.state] ?? item.state;
  if (item.state === "failed" && item.error) return `${base}: ${item.error}`;
  if (item.state === "downloading" && item.speed > 0) return `${base}, ${formatBytes(item.speed)}/с`;
  return base;
}

/** "42 %". */
export function shareText(share: number): string {
  return `${Math.floor(Math.min(1, Math.max(0, share || 0)) * 100)} %`;
}

/** Replaces or adds an item by id (an item whose state is "removed" goes); the order is kept. */
export function mergeDownload(list: readonly DownloadItem[], update: DownloadItem | { id: string; state: "removed" }): DownloadItem[] {
  if (update.state === "removed") return list.filter((i) => i.id !== update.id);
  const at = list.findIndex((i) => i.id === update.id);
  if (at < 0) return [...list, update as DownloadItem];
  const next = [...list];
  next[at] = update as DownloadItem;
  return next;
}

// Host commands.

export interface DownloadRequest {
  title: Title;
  episode: Episode;
  translation: Translation;
  source: Source;
}

export async function startDownload(r: DownloadRequest): Promise<string> {
  const meta: DownloadMeta = {
    titleId: String(r.title.id),
    title: r.title.titles?.russian ?? "???",
    episode: String(r.episode.number),
    translation: r.translation.title,
    quality: String(r.source.quality),
  };
  return invoke<string>("offline_start", {
    title: Number(r.title.id),
    episode: Number(r.episode.number),
    translation: translationKey(r.translation),
    url: r.source.src,
    meta,
  });
}

export const pauseDownload = (id: string) => invoke("offline_pause", { id });
export const resumeDownload = (id: string) => invoke("offline_resume", { id });
export const removeDownload = (id: string) => invoke("offline_remove", { id });

export async function listDownloads(): Promise<{ items: DownloadItem[]; used: number }> {
  const answer = await invoke<{ items?: DownloadItem[]; used?: number }>("offline_list");
  return { items: Array.isArray(answer?.items) ? answer.items : [], used: Number(answer?.used) || 0 };
}

/** Progress and state changes of every download. */
export function onDownloadChange(handler: (item: DownloadItem | { id: string; state: "removed" }) => void): () => void {
  return listen("offline://progress", handler as (payload: unknown) => void);
}

// Hooks the player feature hands over (wired where the pages are put together),
// so the title page resolves sources and picks the translation as the player does.

export interface OfflineHooks {
  resolveSources(titleId: number, episode: number, translationTitle: string): Promise<Source[]>;
  chooseTranslation(episode: Episode, titleId: number): Translation | undefined;
}

let hooks: OfflineHooks | undefined;

export function setOfflineHooks(h: OfflineHooks): void {
  hooks = h;
}

/**
 * Starts the download of an episode in the translation the player would choose,
 * at the download quality. Rejects with a Russian text when nothing can be kept.
 */
export async function downloadEpisode(title: Title, episode: Episode): Promise<string> {
  if (!hooks) throw new Error("Загрузки недоступны");
  const translation = hooks.chooseTranslation(episode, Number(title.id));
  if (!translation) throw new Error("У серии нет озвучки");
  const sources = await hooks.resolveSources(Number(title.id), Number(episode.number), translation.title);
  const source = chooseDownloadSource(sources, lastQuality());
  if (!source) throw new Error("Эту серию нельзя скачать");
  return startDownload({ title, episode, translation, source });
}

// Playing from disk.

const matches = (item: DownloadItem, titleId: number, episode: number) =>
  Number(item.meta.titleId) === Number(titleId) && Number(item.meta.episode) === Number(episode);

/** The finished download of an episode in a translation, when there is one. */
export function findLocalCopy(
  items: readonly DownloadItem[],
  titleId: number,
  episode: number,
  translationTitle: string,
): DownloadItem | undefined {
  return items.find(
    (i) => i.state === "done" && !!i.file && matches(i, titleId, episode) && i.meta.translation === translationTitle,
  );
}

/** A finished download as a source the player plays. */
export function localSource(item: DownloadItem): Source {
  return {
    quality: Number(item.meta.quality) || 0,
    src: offlineAddress(item),
    srcName: "velmora",
    translation: item.meta.translation,
    tags: ["Скачано"],
    offline: true,
  };
}

/** The episodes of a title that are on disk, as episode records (for playing without the service). */
export function offlineEpisodes(items: readonly DownloadItem[], titleId: number): Episode[] {
  const byNumber = new Map<number, Episode>();
  for (const i of items) {
    if (i.state !== "done" || Number(i.meta.titleId) !== Number(titleId) || !i.meta.translation) continue;
    const number = Number(i.meta.episode);
    if (!Number.isFinite(number)) continue;
    const episode = byNumber.get(number) ?? { ID: `${titleId}-${number}`, number, anime_id: titleId, translations: [] };
    episode.translations.push({ translation: { title: i.meta.translation } });
    byNumber.set(number, episode);
  }
  return [...byNumber.values()].sort((a, b) => a.number - b.number);
}

/** The title record the player needs for a download when the service cannot be asked. */
export function offlineTitle(item: DownloadItem): Title {
  return { id: Number(item.meta.titleId), titles: { russian: item.meta.title }, poster: "" };
}
