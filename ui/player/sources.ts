// Turns an episode in a translation into the list of playable sources:
// the service's own uploads first, then, only when these lack good
// qualities, the secondary source and the Kodik source. A failed request is
// reported and counts as an empty answer, so resolution never fails.
import type { Source } from "../core/api-types";
import { apiBase, path, query } from "../core/api";
import { getExternalSources, getOwnSources, reportError } from "../core/endpoints";
import { config } from "../core/host";
import { logError } from "../core/log";
import { findLocalCopy, listDownloads, localSource } from "../core/offline";
import { altConnection } from "../core/preferences";

/** A resolved source: the quality always a number, `srcName` and `tags` always set. */
export interface PlayableSource extends Source {
  quality: number;
  srcName: string;
  tags: string[];
}

/** The secondary source's short name in error reports. */
export const SECONDARY_SOURCE_LABEL = "alt";

/** Sent as the client address when none is given. */
export const PLACEHOLDER_ADDRESS = "1.1.1.1";

export const SOURCES_REPORT = "v3_get_sources;";

const LABELS: Record<number, string> = {
  240: "Низкое",
  360: "Низкое",
  480: "Среднее",
  576: "Хорошее",
  720: "Хорошее",
  1080: "Высокое",
  1440: "Ультра",
  2160: "Ультра-эпическое",
};

/**
 * Whether a source address may reach the media element or the adaptive
 * player: an absolute http or https address, or a downloaded episode on the
 * app's own offline host (the host serves only files of a download there).
 * Anything else (`javascript:`, `file:`, `blob:`, another custom scheme, no
 * address at all) is refused.
 */
export function isStreamAddress(src: string): boolean {
  if (/[\u0000-\u0020\u007f]/.test(src)) return false;
  if (/^velmora:\/\/offline\/[A-Za-z0-9_-][A-Za-z0-9._-]*\/[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(src)) return true;
  if (!/^https?:\/\/[^/\\]/i.test(src)) return false;
  try {
    const url = new URL(src);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
  } catch {
    return false;
  }
}

/** The quality's label, the second tag of every source. */
export function qualityLabel(quality: number): string {
  return LABELS[quality] ?? String(quality);
}

/** "1080p": the quality menu's entry title. */
export function qualityName(quality: number | string): string {
  return `${quality}p`;
}

/** Qualities the service marks as upscaled. */
const AI_QUALITIES = new Set([576, 1440, 2160]);

/** The quality as a number, whether sent as a number or as numeric text; 0 when neither. */
function readQuality(value: unknown): number {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

/** Usable records of an answer; an answer that is not a list is a failure. */
function recordsOf(answer: unknown, what: string): Record<string, unknown>[] {
  if (!Array.isArray(answer)) throw new Error(`${what}: the answer is not a list`);
  return answer.filter((r): r is Record<string, unknown> => {
    const ok = r !== null && typeof r === "object" && typeof (r as Record<string, unknown>).src === "string";
    if (!ok) logError(`${what}: a record without src was skipped`, r);
    return ok;
  });
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function ownSource(r: Record<string, unknown>): PlayableSource {
  const quality = readQuality(r.quality);
  const tags = [
    `Загрузил: ${r.uploader ?? ""}`,
    qualityLabel(quality),
    typeof r.translation === "string" ? r.translation : "",
  ];
  if (AI_QUALITIES.has(quality)) tags.push("AI");
  return { ...r, quality, src: r.src as string, srcName: "velmora", tags };
}

function outsideSource(r: Record<string, unknown>): PlayableSource {
  const quality = readQuality(r.quality);
  const srcName = typeof r.srcName === "string" ? r.srcName : "";
  return { quality, src: r.src as string, srcName, tags: [qualityLabel(quality), `Источник: ${srcName}`] };
}

const hasQuality = (list: PlayableSource[], qualities: number[]) => list.some((s) => qualities.includes(s.quality));

const randomRnd = () => Math.floor(Math.random() * 1000);

async function outside(
  titleId: number,
  episodeNumber: number,
  translationTitle: string,
  source: string,
  address: string,
  reportName: string,
): Promise<PlayableSource[]> {
  try {
    const ip = address !== "" ? address : PLACEHOLDER_ADDRESS;
    const answer = await getExternalSources(titleId, episodeNumber, translationTitle, source, ip, randomRnd());
    return recordsOf(answer, `${source} sources`).map(outsideSource);
  } catch (err) {
    logError(`${source} sources failed`, err);
    void reportError(SOURCES_REPORT, [reportName, errorText(err)]);
    return [];
  }
}

/**
 * The sources of an episode in a translation, best quality first; records
 * of equal quality keep own, secondary, Kodik order. Never fails.
 */
export async function resolveSources(
  titleId: number,
  episodeNumber: number,
  translationTitle: string,
  address: string,
): Promise<PlayableSource[]> {
  const alt = altConnection.stored() ?? "";

  let own: PlayableSource[] = [];
  try {
    const answer = await getOwnSources(titleId, episodeNumber, translationTitle, alt);
    own = recordsOf(answer, "own sources").map(ownSource);
  } catch (err) {
    logError("own sources failed", err);
    let requested: string;
    try {
      requested = apiBase() + path`kodik/additional/${titleId}/${episodeNumber}` + query([["translation", translationTitle]]);
    } catch {
      requested = apiBase() + `kodik/additional/${titleId}/${episodeNumber}`;
    }
    void reportError(SOURCES_REPORT, ["velmora", errorText(err), requested]);
  }

  const secondaryId = config().secondarySource.toLowerCase();
  let secondary: PlayableSource[] = [];
  if (secondaryId !== "" && translationTitle.toLowerCase() === secondaryId && !hasQuality(own, [720, 1080])) {
    secondary = await outside(titleId, episodeNumber, translationTitle, secondaryId, address, SECONDARY_SOURCE_LABEL);
  }

  let kodik: PlayableSource[] = [];
  if (!hasQuality([...own, ...secondary], [720, 1080, 576])) {
    kodik = await outside(titleId, episodeNumber, translationTitle, "kodik", address, "kodik");
  }

  // Array.prototype.sort is stable, so equal qualities keep their order.
  return [...own, ...secondary, ...kodik].sort((a, b) => b.quality - a.quality);
}

/** The sources the player plays: a finished download first, else the service's streams. */
export async function playableSources(titleId: number, episodeNumber: number, translationTitle: string): Promise<Source[]> {
  const items = await listDownloads().then(
    (answer) => answer.items,
    () => [],
  );
  const local = findLocalCopy(items, titleId, episodeNumber, translationTitle);
  return local ? [localSource(local)] : resolveSources(titleId, episodeNumber, translationTitle, "");
}

/** An answer's sources, best quality first (the first is the one a choice starts on). */
export function byQuality(list: unknown): Source[] {
  return [...(Array.isArray(list) ? (list as Source[]) : [])].sort((a, b) => Number(b.quality) - Number(a.quality));
}
