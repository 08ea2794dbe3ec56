// Addresses of media the web view loads as images (no bearer header).
import { createSignal } from "solid-js";
import { config } from "./host";

export function avatarUrl(username: string): string {
  return `${config().mediaBase}/media/user/${encodeURIComponent(username)}/60`;
}

export function bannerUrl(username: string): string {
  return `${config().mediaBase}/media/userbanner/${encodeURIComponent(username)}`;
}

/** A poster through the image proxy, so that its pixels may be read. */
export function proxiedPosterUrl(posterUrl: string): string {
  return config().proxyBase + posterUrl.replace(/^https:\/\//, "");
}

// Pictures that changed on the media host (a new avatar or banner): every
// image showing the address loads it again under a fresh query, so no copy
// the web view kept for the address stands in for the new picture.
const [reloaded, setReloaded] = createSignal<ReadonlyMap<string, string>>(new Map());
let reloads = 0;

/** What an image showing `url` loads: the address under its latest fresh query, else the address itself. */
export function shownMediaUrl(url: string): string {
  return reloaded().get(url) ?? url;
}

/** Makes every image showing `url` load it anew; the latest call wins. */
export function reloadMedia(url: string): void {
  const fresh = `${url}${url.includes("?") ? "&" : "?"}v=${Date.now().toString(36)}.${++reloads}`;
  setReloaded((current) => new Map(current).set(url, fresh));
}
